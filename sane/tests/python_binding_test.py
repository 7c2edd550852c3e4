#!/usr/bin/env python3
"""The backend driven by a real frontend: Debian's Python binding, loading the backend as
libsane.so.1, against virtual scanners served by a tvemu process with our own documents.

Usage: python_binding_test.py SCENARIO
Environment: TVEMU (the tvemu program), BACKEND (libsane-tovarin.so.1), BINDING (the unpacked
package's dist-packages folder), ASPI_DIR (the folder of the ASPI manager library, for "two").

The parent starts tvemu in a private folder and runs the scenario in a child Python process whose
library path presents the backend as libsane.so.1; the child exits non-zero on any mismatch."""

import os
import subprocess
import sys
import tempfile
import threading
import time

# The document: 2.13 x 1.6 inches at 300 dpi (a width every granularity divides), every pixel different across the channels.
DOC_W, DOC_H = 640, 480
DOC_MM_W, DOC_MM_H = DOC_W / 300 * 25.4, DOC_H / 300 * 25.4


def document_rgb():
    return bytes(v for y in range(DOC_H) for x in range(DOC_W)
                 for v in ((x * 7 + y * 3) % 256, (x * y) % 256, (x + 2 * y) % 256))


def luminance(rgb):
    return bytes((77 * rgb[i] + 150 * rgb[i + 1] + 29 * rgb[i + 2] + 128) >> 8 for i in range(0, len(rgb), 3))


def first_difference(got, want):
    if len(got) != len(want):
        return "size %d bytes, the document gives %d" % (len(got), len(want))
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return "byte %d is %d, the document gives %d" % (i, a, b)
    return None


# ---------------------------------------------------------------------------------------------
# Child side: runs with the binding importable and the backend as libsane.so.1.

def child_common():
    import sane  # noqa: F401  (the import loads the backend)
    return sane


def expect(cond, text):
    if not cond:
        print("FAILED: " + text, flush=True)
        sys.exit(1)


def open_first(sane):
    devices = sane.get_devices()
    expect(len(devices) == 1, "one device listed, got %r" % (devices,))
    return sane.open(devices[0][0])


def set_document_area(d):
    d.tl_x, d.tl_y, d.br_x, d.br_y = 0.0, 0.0, DOC_MM_W, DOC_MM_H


def scenario_batch():
    """Three duplex sheets into six pages equal to the documents; then the feeder is empty."""
    sane = child_common()
    import _sane
    version = sane.init()
    print("sane.init() ->", version)
    devices = sane.get_devices()
    print("Device list:")
    for dev in devices:
        print("  %r" % (dev,))
    expect([x[1:] for x in devices] == [("TOVARIN", "TR5200D", "sheetfed scanner")], "device list %r" % (devices,))
    d = sane.open(devices[0][0])
    print("Option list:")
    for o in d.get_options():
        print("  %r" % (o,))
    d.mode = "Color"
    d.resolution = 300
    d.source = "ADF Duplex"
    set_document_area(d)
    before = d.get_parameters()
    print("Parameters before start:", before)
    expect(before == ("color", 1, (DOC_W, DOC_H), 8, DOC_W * 3), "parameters %r" % (before,))
    front = document_rgb()
    rear = b"\xff" * len(front)  # each sheet's rear side is blank paper
    pages = 0
    while True:
        try:
            d.start()
        except _sane.error as e:
            expect(str(e) == "Document feeder out of documents", "batch ended with %r" % (str(e),))
            break
        after = d.get_parameters()
        expect(after == before, "parameters after start %r" % (after,))
        data, w, h = d.dev.snap(True, False, None)[:3]
        side = "front" if pages % 2 == 0 else "rear"
        diff = first_difference(bytes(data), front if side == "front" else rear)
        expect(diff is None, "page %d (%s): %s" % (pages + 1, side, diff))
        pages += 1
        print("page %d: %dx%d, %s side of sheet %d, equal to the document" % (pages, w, h, side, (pages + 1) // 2))
    d.cancel()
    expect(pages == 6, "%d pages scanned, 6 expected" % pages)
    d.close()
    sane.exit()


def page_cases(threshold):
    """(mode, depth, format, bytes per line, expected page as the binding hands it out). The
    binding's snap() widens line art to a byte per pixel (0 for a set bit, 255 for a clear one) and
    narrows 16-bit samples on its own terms, so of a 16-bit page only its size is checked here: the
    harness reads those samples raw."""
    rgb = document_rgb()
    grey = luminance(rgb)
    return [
        ("Color", 8, "color", DOC_W * 3, rgb),
        ("Color", 16, "color", DOC_W * 6, None),
        ("Gray", 8, "gray", DOC_W, grey),
        ("Gray", 16, "gray", DOC_W * 2, None),
        ("4-bit Gray", None, "gray", DOC_W, bytes((v >> 4) * 17 for v in grey)),
        ("Lineart", None, "gray", DOC_W // 8, bytes(0 if v < threshold else 255 for v in grey)),
    ]


def scan_every_mode(source, sixteen):
    sane = child_common()
    sane.init()
    d = open_first(sane)
    expect(source in d["source"].constraint, "sources %r" % (d["source"].constraint,))
    d.source = source
    set_document_area(d)
    threshold = 100
    expect(d["depth"].constraint == ([8, 16] if sixteen else [8]), "depths %r" % (d["depth"].constraint,))
    for mode, depth, fmt, bpl, want in page_cases(threshold):
        if depth == 16 and not sixteen:
            continue
        d.mode = mode
        if depth is not None:
            d.depth = depth
        else:
            expect(not d["depth"].is_active(), "depth is inactive in %s" % mode)
        if mode == "Lineart":
            d.threshold = threshold
        d.resolution = 300
        params = d.get_parameters()
        expect(params[0] == fmt and params[2] == (DOC_W, DOC_H) and params[4] == bpl,
               "%s parameters %r" % (mode, params))
        d.start()
        data = bytes(d.dev.snap(False, False, None)[0])
        if want is None:
            expect(len(data) == bpl * DOC_H, "%s/16 page of %d bytes" % (mode, len(data)))
            print("%s %s 16: %d bytes" % (source, mode, len(data)))
            continue
        diff = first_difference(data, want)
        expect(diff is None, "%s/%s: %s" % (mode, depth, diff))
        print("%s %s %s: equal to the document" % (source, mode, depth or ""))
    d.close()
    sane.exit()


def scenario_flatbed():
    """Flatbed pages in every mode the scanner has, compared with what the document gives."""
    scan_every_mode("Flatbed", False)


def scenario_deep():
    """Feeder pages of a scanner with 16 bits per sample, in every mode."""
    scan_every_mode("ADF", True)


def scenario_cancel():
    """Cancel mid-page, from the reading thread and from another thread: the read ends with
    "cancelled", the scanner is given back at once, and the next page scans in full."""
    sane = child_common()
    import _sane
    sane.init()
    d = open_first(sane)
    d.mode = "Color"
    d.resolution = 300
    d.source = "ADF Duplex"
    full = d.get_parameters()
    page_bytes = full[2][1] * full[4]

    # From the reading thread, in the progress callback, after some lines have arrived.
    d.start()
    seen = []

    def progress(*args):
        seen.append(args)
        if len(seen) == 3:
            d.cancel()
    try:
        d.dev.snap(True, False, progress)
        expect(False, "a page cancelled in the progress callback was read to its end")
    except _sane.error as e:
        expect(str(e) == "Operation was cancelled", "read after cancel: %r" % (str(e),))

    # From another thread while the reading thread is blocked in the backend.
    d.start()
    timer = threading.Timer(0.3, d.cancel)
    timer.start()
    started = time.monotonic()
    try:
        d.dev.snap(True, False, None)
        expect(False, "a page cancelled from another thread was read to its end")
    except _sane.error as e:
        expect(str(e) == "Operation was cancelled", "read after cancel from a thread: %r" % (str(e),))
    timer.join()
    print("cancel from another thread took effect after %.2f s" % (time.monotonic() - started))

    # The scanner is free again: another program can take it without waiting for the lock.
    t0 = time.monotonic()
    other = subprocess.run([sys.executable, __file__, "--child", "open_and_close"], timeout=60)
    expect(other.returncode == 0, "another program could not open the scanner after the cancel")
    expect(time.monotonic() - t0 < 4.5, "another program waited %.1f s for the scanner" % (time.monotonic() - t0))

    # And this one scans a whole page.
    d.start()
    data = d.dev.snap(True, False, None)[0]
    expect(len(data) == page_bytes, "page after cancel has %d bytes, %d expected" % (len(data), page_bytes))
    d.cancel()
    d.close()
    sane.exit()
    print("cancelled twice mid-page; the next page was complete")


def scenario_two():
    """The scanner the driver's search finds and one at a configured address are both listed, and
    each scans its own document."""
    sane = child_common()
    sane.init()
    devices = sorted(sane.get_devices())
    print("Device list:", devices)
    expect(devices == [("tovarin:aspi:0:3", "TOVARIN", "TVB4Wide", "flatbed scanner"),
                       ("tovarin:scsi:2", "TOVARIN", "TR5200D", "sheetfed scanner")], "devices %r" % (devices,))
    for name, source in (("tovarin:aspi:0:3", "Flatbed"), ("tovarin:scsi:2", "ADF")):
        d = sane.open(name)
        d.source = source
        d.mode = "Color"
        d.resolution = 300
        set_document_area(d)
        d.start()
        diff = first_difference(bytes(d.dev.snap(False, False, None)[0]), document_rgb())
        expect(diff is None, "%s: %s" % (name, diff))
        print("%s (%s): equal to the document" % (name, source))
        d.close()
    sane.exit()


def scenario_open_and_close():
    sane = child_common()
    sane.init()
    d = sane.open("tovarin:scsi:2")
    d.close()
    sane.exit()


def scenario_busy():
    """While one program scans, another gets "device busy"; afterwards it gets the scanner."""
    sane = child_common()
    sane.init()
    d = open_first(sane)
    d.mode = "Gray"
    d.resolution = 300
    d.source = "ADF"
    d.start()
    outcome = {}

    def progress(*args):
        if "second" not in outcome:
            outcome["second"] = subprocess.run([sys.executable, __file__, "--child", "second_program"],
                                               capture_output=True, text=True, timeout=60)
    d.dev.snap(False, False, progress)
    second = outcome.get("second")
    expect(second is not None, "the page was read without a progress call")
    print(second.stdout.strip())
    expect(second.returncode == 0, "second program: " + second.stdout + second.stderr)
    d.close()
    sane.exit()
    after = subprocess.run([sys.executable, __file__, "--child", "open_and_close"], timeout=60)
    expect(after.returncode == 0, "the scanner could not be opened once the first program was done")


def scenario_second_program():
    sane = child_common()
    import _sane
    sane.init()
    try:
        sane.open("tovarin:scsi:2")
    except _sane.error as e:
        expect(str(e) == "Device busy", "second program's open failed with %r" % (str(e),))
        print("second program: open answered %r" % (str(e),))
        return
    expect(False, "second program opened the scanner in use")


def scenario_buttons():
    """Pressed buttons read as true through the sensor options, once per press."""
    sane = child_common()
    sane.init()
    d = open_first(sane)
    names = ["scan-button", "copy", "email"]
    options = {o[1]: o for o in d.dev.get_options()}
    for n in names:
        expect(n in options, "no sensor option %r" % n)
        expect(options[n][4] == 0 and not (options[n][7] & 1), "%r is a read-only boolean" % n)
    first = [bool(d.dev.get_option(options[n][0])) for n in names]
    second = [bool(d.dev.get_option(options[n][0])) for n in names]
    print("sensors:", dict(zip(names, first)), "then", dict(zip(names, second)))
    expect(first == [True, False, True], "pressed buttons scan and email read as %r" % (first,))
    expect(second == [False, False, False], "a press is reported once, then %r" % (second,))
    d.close()
    sane.exit()


# ---------------------------------------------------------------------------------------------
# Parent side: a private folder, the document, tvemu, and the child with its environment.

SCENARIOS = {
    # scenario: the devices tvemu serves (target=profile:options), and the lines of tovarin.conf
    "batch": (["2=TR5200D:image={doc},sheets=3"], ""),
    "flatbed": (["2=TVB4Wide:image={doc}"], ""),
    "deep": (["2=TR5200D:image={doc},sheets=6"], ""),
    "cancel": (["2=TR5200D:sheets=4"], ""),
    "busy": (["2=TR5200D:sheets=2"], ""),
    "buttons": (["2=TR5200D:buttons=5"], ""),
    "two": (["2=TR5200D:image={doc},sheets=1", "3=TVB4Wide:image={doc}"], "scsi 0 3\n"),
}


def write_document(path):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (DOC_W, DOC_H))
        f.write(document_rgb())


def parent(scenario):
    tvemu, backend, binding = (os.environ.get(k) for k in ("TVEMU", "BACKEND", "BINDING"))
    for name, value in (("TVEMU", tvemu), ("BACKEND", backend), ("BINDING", binding)):
        if not value or not os.path.exists(value):
            print("FAILED: %s is not set to an existing path (%r)" % (name, value))
            return 1
    with tempfile.TemporaryDirectory(prefix="sane-binding-") as root:
        for sub in ("dev", "home", "run", "tmp", "lib", "conf"):
            os.mkdir(os.path.join(root, sub))
        doc = os.path.join(root, "doc.ppm")
        write_document(doc)
        os.symlink(os.path.realpath(backend), os.path.join(root, "lib", "libsane.so.1"))
        env = dict(os.environ)
        env.update({
            "TOVARIN_DEVICE_DIR": os.path.join(root, "dev"),
            "TOVARIN_HOME": os.path.join(root, "home"),
            "TOVARIN_OS_VERSION": "xp",
            "TOVARIN_OBJECT_SCOPE": "sane-binding-%d" % os.getpid(),
            "XDG_RUNTIME_DIR": os.path.join(root, "run"),
            "TMPDIR": os.path.join(root, "tmp"),
            "SANE_CONFIG_DIR": os.path.join(root, "conf"),
            "LD_LIBRARY_PATH": os.path.join(root, "lib"),
            "PYTHONPATH": binding,
        })
        ready = os.path.join(root, "ready")
        devices, conf = SCENARIOS[scenario]
        with open(os.path.join(root, "conf", "tovarin.conf"), "w") as f:
            f.write(conf)
        # Where the ASPI manager is, for scanners at configured addresses.
        env["TOVARIN_SYSTEM_DIR"] = os.environ.get("ASPI_DIR") or os.path.join(root, "home")
        command = [tvemu, "--device-dir", env["TOVARIN_DEVICE_DIR"], "--ready-file", ready]
        for device in devices:
            command += ["--device", device.format(doc=doc)]
        server = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(ready):
                if server.poll() is not None or time.monotonic() > deadline:
                    print("FAILED: tvemu did not start")
                    return 1
                time.sleep(0.05)
            child = subprocess.run([sys.executable, __file__, "--child", scenario], env=env, timeout=240)
            return child.returncode
        finally:
            server.terminate()
            server.wait(timeout=30)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        globals()["scenario_" + sys.argv[2]]()
        return 0
    if len(sys.argv) != 2 or sys.argv[1] not in SCENARIOS:
        print(__doc__)
        return 2
    return parent(sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
