#!/usr/bin/env python3
"""tvscand driven by a real network scanning client nobody here wrote: Debian's sane-airscan
backend, loaded as libsane.so.1 by Debian's Python binding (both unpacked, never installed), with
discovery off and tvscand as its one configured device, against tvemu's virtual scanners holding
the SANE backend tests' document.

Usage: airscan_client_test.py SCENARIO
Environment: TVEMU, TVSCAND, TVSCAN (programs), AIRSCAN (libsane-airscan.so.1), BINDING (the
binding's dist-packages folder)."""

import os
import signal
import subprocess
import sys
import threading
import time

from server_rig import Rig, expect, program
# The document and its comparisons are the SANE backend tests' own (server_rig puts them on the path).
from python_binding_test import DOC_H, DOC_MM_H, DOC_MM_W, DOC_W, document_rgb, first_difference, luminance  # noqa: E402


# ---------------------------------------------------------------------------------------------
# Child side: the binding with sane-airscan as libsane.so.1.

def open_device():
    import sane
    sane.init()
    devices = sane.get_devices()
    expect(len(devices) == 1 and devices[0][1] == "eSCL", "one eSCL device listed, got %r" % (devices,))
    return sane, sane.open(devices[0][0])


def set_document_area(d):
    d.tl_x, d.tl_y, d.br_x, d.br_y = 0.0, 0.0, DOC_MM_W, DOC_MM_H


def snap(d):
    return bytes(d.dev.snap(False, False, None)[0])


def scenario_batch():
    """Three duplex sheets give six pages equal to the documents; then the feeder is empty."""
    import _sane
    sane, d = open_device()
    print("Options:")
    for o in d.get_options():
        print("  %r" % (o,))
    d.mode = "Color"
    d.resolution = 300
    d.source = "ADF Duplex"
    set_document_area(d)
    front, rear = document_rgb(), b"\xff" * (DOC_W * DOC_H * 3)
    pages = 0
    while True:
        try:
            d.start()
        except _sane.error as e:
            expect(pages == 6 and str(e) == "Document feeder out of documents",
                   "after %d pages the batch ended with %r" % (pages, str(e)))
            break
        params = d.get_parameters()
        expect(params[0] == "color" and params[2] == (DOC_W, DOC_H), "parameters %r" % (params,))
        diff = first_difference(snap(d), front if pages % 2 == 0 else rear)
        expect(diff is None, "page %d: %s" % (pages + 1, diff))
        pages += 1
        print("page %d: equal to the document" % pages)
    d.close()
    sane.exit()


def scenario_modes():
    """A flatbed page in colour and grey equals what the document gives. (This client offers no
    line art; the server's line art is checked by the HTTP tests.)"""
    sane, d = open_device()
    d.source = "Flatbed"
    cases = [("Color", "color", document_rgb()), ("Gray", "gray", luminance(document_rgb()))]
    expect(d["mode"].constraint == ["Color", "Gray"], "modes %r" % (d["mode"].constraint,))
    for mode, fmt, want in cases:
        d.mode = mode
        d.resolution = 300
        set_document_area(d)
        d.start()
        params = d.get_parameters()
        data = snap(d)
        print("%s: parameters %r, %d bytes" % (mode, params, len(data)))
        expect(params[0] == fmt and params[2] == (DOC_W, DOC_H), "%s parameters %r" % (mode, params))
        diff = first_difference(data, want)
        expect(diff is None, "%s: %s" % (mode, diff))
        print("%s: equal to the document" % mode)
    d.close()
    sane.exit()


def scenario_cancel():
    """A page cancelled while it is read ends with "cancelled"; the server's job is cancelled and
    the next scan is whole."""
    import _sane
    sane, d = open_device()
    d.mode = "Color"
    d.resolution = 300
    d.source = "ADF"
    d.start()
    timer = threading.Timer(0.05, d.cancel)
    timer.start()
    try:
        d.dev.snap(False, False, None)
        print("note: the page arrived before the cancel took effect")
    except _sane.error as e:
        expect(str(e) in ("Operation was cancelled", "Operation was canceled"), "read after cancel: %r" % (str(e),))
    timer.join()
    d.start()
    params = d.get_parameters()
    data = snap(d)
    expect(len(data) == params[4] * params[2][1], "page after cancel has %d bytes" % len(data))
    d.cancel()
    d.close()
    sane.exit()
    print("cancelled mid-page; the next page was whole")


def scenario_empty():
    """An empty feeder gives "no documents" at once."""
    import _sane
    sane, d = open_device()
    d.source = "ADF"
    try:
        d.start()
        expect(False, "a scan started from an empty feeder")
    except _sane.error as e:
        expect(str(e) == "Document feeder out of documents", "empty feeder: %r" % (str(e),))
        print("empty feeder: %r" % str(e))
    d.close()
    sane.exit()


def scenario_busy():
    """While tvscan holds the scanner, a scan is refused as busy (not a hang)."""
    import _sane
    sane, d = open_device()
    d.source = "ADF"
    started = time.monotonic()
    try:
        d.start()
        snap(d)
        expect(False, "a scan ran while tvscan held the scanner")
    except _sane.error as e:
        print("busy: %r after %.1f s" % (str(e), time.monotonic() - started))
        expect(str(e) == "Device busy", "busy scanner: %r" % (str(e),))
    d.close()
    sane.exit()


# ---------------------------------------------------------------------------------------------
# Parent side.

SCENARIOS = {
    "batch": "TR5200D:image={doc},sheets=3",
    "modes": "TVB4Wide:image={doc}",
    "cancel": "TR5200D:sheets=4",
    "empty": "TR5200D:sheets=0",
    # The first scan command never completes: tvscan stays in its first page, holding the scanner.
    "busy": "TR5200D:sheets=2,fault=scan:1:hang",
}


def parent(scenario):
    airscan, binding, tvscan = program("AIRSCAN"), program("BINDING"), program("TVSCAN")
    with Rig(SCENARIOS[scenario]) as rig:
        os.symlink(os.path.realpath(airscan), os.path.join(rig.root, "lib", "libsane.so.1"))
        with open(os.path.join(rig.root, "conf", "airscan.conf"), "w") as f:
            f.write('[devices]\n"Tovarin test" = %s/eSCL, eSCL\n[options]\ndiscovery = disable\n' % rig.base)
        holder = None
        if scenario == "busy":
            # tvscan takes the scanner and hangs in its first page, holding the driver's lock.
            holder = rig.start([tvscan, "--source", "feeder", "--output", os.path.join(rig.root, "out", "held-%d")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(2)
            expect(holder.poll() is None, "tvscan ended instead of holding the scanner")
        client_env = dict(rig.env, SANE_CONFIG_DIR=os.path.join(rig.root, "conf"),
                          LD_LIBRARY_PATH=os.path.join(rig.root, "lib"), PYTHONPATH=binding)
        try:
            child = subprocess.run([sys.executable, __file__, "--child", scenario], env=client_env, timeout=240)
        finally:
            if holder is not None:
                # The hung tvscan cannot end its scan: a program that dies leaves the lock to the next.
                holder.send_signal(signal.SIGKILL)
                holder.wait()
        expect(rig.server.poll() is None, "tvscand ended during the scenario")
        return child.returncode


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
