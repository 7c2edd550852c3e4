#!/usr/bin/env python3
"""tvscand's HTTP answers, from curl and plain sockets: each endpoint with its XML checked by an
XML parser, pages equal to tvscan's files and to the documents, refusals with their reasons, and
clients that misbehave (huge or deep settings, path tricks, disconnects, silence).

Usage: http_test.py SCENARIO
Environment: TVEMU, TVSCAND, TVSCAN (programs)."""

import asyncio
import io
import os
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

from server_rig import Rig, expect, program
from python_binding_test import DOC_H, DOC_W, document_rgb, first_difference, luminance  # noqa: E402

from PIL import Image

NS = {"scan": "http://schemas.hp.com/imaging/escl/2011/05/03", "pwg": "http://www.pwg.org/schemas/2010/12/sm"}


def curl(rig, path, *args):
    """(status, headers text, body bytes) of one request; --path-as-is keeps path tricks as sent."""
    out = subprocess.run(["curl", "-s", "--path-as-is", "-D", "-", "-o", "/dev/stdout", "--max-time", "60"] +
                         list(args) + [rig.base + path], capture_output=True, timeout=90)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 100"):
        head, _, body = body.partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    expect(head.startswith("HTTP/1.1 "), "no HTTP answer to %s: %r" % (path, out.stderr))
    return int(head.split()[1]), head, body


def settings(source="Platen", mode="RGB24", fmt="image/png", dpi=300, region=True, extra=""):
    r = ("<scan:ScanRegions><scan:ScanRegion><pwg:Width>%d</pwg:Width><pwg:Height>%d</pwg:Height>"
         "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>"
         "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits></scan:ScanRegion>"
         "</scan:ScanRegions>" % (DOC_W, DOC_H)) if region else ""
    return ('<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:scan="%s" xmlns:pwg="%s">'
            "<pwg:Version>2.63</pwg:Version>%s<pwg:InputSource>%s</pwg:InputSource>"
            "<scan:ColorMode>%s</scan:ColorMode><scan:XResolution>%d</scan:XResolution>"
            "<scan:YResolution>%d</scan:YResolution><scan:DocumentFormatExt>%s</scan:DocumentFormatExt>%s"
            "</scan:ScanSettings>" % (NS["scan"], NS["pwg"], r, source, mode, dpi, dpi, fmt, extra))


def post(rig, body):
    return curl(rig, "/eSCL/ScanJobs", "-X", "POST", "-H", "Content-Type: text/xml", "--data-binary", body)


def create(rig, body):
    status, head, text = post(rig, body)
    expect(status == 201, "POST answered %d: %r" % (status, text))
    location = [line.split(":", 1)[1].strip() for line in head.split("\r\n") if line.lower().startswith("location:")]
    expect(len(location) == 1 and location[0].startswith("/eSCL/ScanJobs/"), "Location %r" % location)
    return location[0]


def next_document(rig, job):
    """The next page's bytes, waiting while the server says it is not ready; None at the end."""
    for _ in range(60):
        status, head, body = curl(rig, job + "/NextDocument")
        if status == 200:
            return body
        if status == 404:
            return None
        expect(status == 503 and "Retry-After" in head, "NextDocument answered %d: %r" % (status, body))
    expect(False, "the page never became ready")


def xml(body):
    try:
        return ET.fromstring(body)
    except ET.ParseError as e:
        expect(False, "not well-formed XML (%s): %r" % (e, body[:200]))


def integer(root, path):
    e = root.find(path, NS)
    expect(e is not None, "no %s" % path)
    expect(e.text is not None and e.text.strip().lstrip("-").isdigit(), "%s is not a whole number: %r"
           % (path, e.text))
    return int(e.text)


def job_info(rig, job):
    status, _, body = curl(rig, "/eSCL/ScannerStatus")
    expect(status == 200, "ScannerStatus answered %d" % status)
    for info in xml(body).findall("scan:Jobs/scan:JobInfo", NS):
        if info.findtext("pwg:JobUri", namespaces=NS) == job:
            return info
    expect(False, "job %s is not listed" % job)


def wait_job_state(rig, job, state):
    for _ in range(100):
        info = job_info(rig, job)
        if info.findtext("pwg:JobState", namespaces=NS) == state:
            return info
        time.sleep(0.1)
    expect(False, "job %s never reached %s" % (job, state))


# ---------------------------------------------------------------------------------------------

def scenario_endpoints():
    """Capabilities, status, pages in every mode and format, and what is refused (flatbed)."""
    with Rig("TVB4Wide:image={doc}") as rig:
        status, head, body = curl(rig, "/eSCL/ScannerCapabilities")
        expect(status == 200 and "Content-Type: text/xml" in head, "capabilities: %d" % status)
        caps = xml(body)
        expect(caps.tag == "{%s}ScannerCapabilities" % NS["scan"], "root %s" % caps.tag)
        expect(caps.findtext("pwg:MakeAndModel", namespaces=NS) == "TOVARIN TVB4Wide", "make and model")
        uuid = caps.findtext("scan:UUID", namespaces=NS)
        expect(uuid is not None and len(uuid) == 36 and uuid.count("-") == 4, "UUID %r" % uuid)
        expect(caps.findtext("scan:AdminURI", namespaces=NS) == rig.base + "/", "admin URI")
        platen = caps.find("scan:Platen/scan:PlatenInputCaps", NS)
        expect(platen is not None and caps.find("scan:Adf", NS) is None, "a platen and no feeder")
        for name in ("MinWidth", "MaxWidth", "MinHeight", "MaxHeight", "MaxOpticalXResolution"):
            expect(integer(platen, "scan:" + name) > 0, name)
        profile = platen.find("scan:SettingProfiles/scan:SettingProfile", NS)
        modes = [m.text for m in profile.findall("scan:ColorModes/scan:ColorMode", NS)]
        expect(modes[:3] == ["BlackAndWhite1", "Grayscale8", "RGB24"], "modes %r" % modes)
        formats = [f.text for f in profile.findall("scan:DocumentFormats/scan:DocumentFormatExt", NS)]
        expect({"image/jpeg", "image/png", "application/pdf"} <= set(formats), "formats %r" % formats)
        resolutions = [integer(r, "scan:XResolution")
                       for r in profile.findall("scan:SupportedResolutions/scan:DiscreteResolutions/"
                                                "scan:DiscreteResolution", NS)]
        expect(300 in resolutions and resolutions == sorted(resolutions), "resolutions %r" % resolutions)
        for name in ("Brightness", "Contrast", "Threshold"):
            support = caps.find("scan:%sSupport" % name, NS)
            expect(support is not None and integer(support, "scan:Min") <= integer(support, "scan:Normal")
                   <= integer(support, "scan:Max"), name + " range")
        status, _, body = curl(rig, "/icon.png")
        expect(status == 200 and Image.open(io.BytesIO(body)).size == (48, 48), "icon")
        status, _, body = curl(rig, "/")
        expect(status == 200 and b"TOVARIN TVB4Wide" in body and b"<script" not in body, "status page")

        status, _, body = curl(rig, "/eSCL/ScannerStatus")
        st = xml(body)
        expect(st.findtext("pwg:State", namespaces=NS) == "Idle", "state of an idle scanner")
        expect(st.find("scan:AdfState", NS) is None, "a flatbed reports no feeder state")

        # Pages: PNG exact in colour, grey and line art; JPEG within the encoder's loss; PDF of one page.
        rgb = document_rgb()
        grey = luminance(rgb)
        cases = [("RGB24", "image/png", "RGB", rgb, 0),
                 ("Grayscale8", "image/png", "L", grey, 0),
                 ("BlackAndWhite1", "image/png", "L", bytes(0 if v < 128 else 255 for v in grey), 0),
                 ("RGB24", "image/jpeg", "RGB", rgb, 1)]
        for mode, fmt, pil, want, loss in cases:
            job = create(rig, settings(mode=mode, fmt=fmt))
            page = next_document(rig, job)
            expect(page is not None, "%s %s: no page" % (mode, fmt))
            image = Image.open(io.BytesIO(page))
            expect(image.format == fmt.split("/")[1].upper() and image.size == (DOC_W, DOC_H),
                   "%s %s: %s %r" % (mode, fmt, image.format, image.size))
            got = image.convert(pil).tobytes()
            if loss == 0:
                diff = first_difference(got, want)
                expect(diff is None, "%s %s: %s" % (mode, fmt, diff))
            else:
                # The loss of Pillow's own encoder at the same quality on the same document is the yardstick.
                reference = io.BytesIO()
                Image.frombytes("RGB", (DOC_W, DOC_H), want).save(reference, "JPEG", quality=90)
                ref = Image.open(io.BytesIO(reference.getvalue())).convert("RGB").tobytes()
                mean = sum(abs(a - b) for a, b in zip(got, want)) / len(want)
                yardstick = sum(abs(a - b) for a, b in zip(ref, want)) / len(want)
                expect(mean <= yardstick + 1, "%s %s: mean difference %.1f, the reference encoder's %.1f"
                       % (mode, fmt, mean, yardstick))
            expect(next_document(rig, job) is None, "%s %s: a second page from the platen" % (mode, fmt))
            status, _, body = curl(rig, job + "/ScanImageInfo")
            info = xml(body)
            expect(status == 200 and integer(info, "scan:ActualWidth") == DOC_W and
                   integer(info, "scan:ActualHeight") == DOC_H, "ScanImageInfo %r" % body)
            expect(wait_job_state(rig, job, "Completed") is not None, "")
            print("%s %s: equal to the document%s" % (mode, fmt, " within the encoder's loss" if loss else ""))
        job = create(rig, settings(mode="Grayscale8", fmt="application/pdf"))
        pdf = next_document(rig, job)
        out = os.path.join(rig.root, "out", "page.pdf")
        with open(out, "wb") as f:
            f.write(pdf or b"")
        pages = subprocess.run(["pdfinfo", out], capture_output=True, text=True).stdout
        expect("\nPages:           1\n" in pages, "PDF: %r" % pages)
        print("application/pdf: one page")

        # The same bytes as tvscan's file for the same settings (the whole default area).
        job = create(rig, settings(mode="Grayscale8", dpi=150, region=False))
        served = next_document(rig, job)
        tvscan = os.path.join(rig.root, "out", "tvscan-%d.png")
        run = subprocess.run([program("TVSCAN"), "--source", "flatbed", "--mode", "grey", "--resolution", "150",
                              "--output", tvscan], env=rig.env, capture_output=True, text=True, timeout=120)
        expect(run.returncode == 0, "tvscan: %s" % run.stderr)
        with open(tvscan % 1, "rb") as f:
            expect(f.read() == served, "the served page differs from tvscan's file")
        print("a whole grey page: the same bytes as tvscan's file")

        # Refusals, each with its status and reason.
        deep = "<a>" * 40 + "</a>" * 40
        laughs = ('<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;'
                  '&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;'
                  '&c;&c;">]><scan:ScanSettings xmlns:scan="x"><scan:Intent>&d;&d;&d;&d;</scan:Intent>'
                  '</scan:ScanSettings>')
        refusals = [
            ("not XML", "<scan:ScanSettings", 400, "well-formed"),
            ("another document", "<Other/>", 400, "not ScanSettings"),
            ("deeply nested", settings(extra=deep), 400, "deeper"),
            ("a small entity", '<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "Document">]><scan:ScanSettings '
             'xmlns:scan="x"><scan:Intent>&a;</scan:Intent></scan:ScanSettings>', 400, "document type"),
            ("a resolution that is no number", settings().replace(">300<", ">3e2<", 1), 400, "not a number"),
            ("an unknown colour mode", settings(mode="CMYK32"), 400, "colour mode"),
            ("a resolution not offered", settings(dpi=123), 409, "not one of the offered"),
            ("a region beyond the platen", settings().replace(">%d</pwg:Width>" % DOC_W, ">60000</pwg:Width>"), 409,
             "does not fit"),
            ("the feeder of a flatbed", settings(source="Feeder"), 409, "no feeder"),
            ("line art as JPEG", settings(mode="BlackAndWhite1", fmt="image/jpeg"), 409, "JPEG"),
            ("a format not offered", settings(fmt="image/gif"), 409, "not offered"),
            ("a threshold out of range", settings(extra="<scan:Threshold>300</scan:Threshold>"), 409, "Threshold"),
        ]
        for what, body, want, reason in refusals:
            status, _, text = post(rig, body)
            expect(status == want and reason.encode() in text, "%s: %d %r" % (what, status, text))
            print("%s: %d %s" % (what, status, text.decode().strip()))
        status, _, text = post(rig, laughs)
        expect(status == 400, "nested entities: %d %r" % (status, text))
        print("nested entities: %d %s" % (status, text.decode().strip()))
        huge = os.path.join(rig.root, "out", "huge.xml")
        with open(huge, "wb") as f:
            f.write(settings().encode() + b" " * (1 << 20))
        status, _, text = curl(rig, "/eSCL/ScanJobs", "-X", "POST", "--data-binary", "@" + huge)
        expect(status == 413, "a 1 MB body: %d %r" % (status, text))
        status, _, text = curl(rig, "/eSCL/ScanJobs", "-X", "POST", "-H", "Transfer-Encoding: chunked",
                               "--data-binary", "@" + huge)
        expect(status == 413, "a 1 MB chunked body: %d %r" % (status, text))
        print("1 MB bodies: refused")

        # Unknown jobs, path tricks and wrong methods.
        unknown = "/eSCL/ScanJobs/01234567-89ab-4def-8123-456789abcdef"
        for method, path, want in [("GET", unknown + "/NextDocument", 404), ("DELETE", unknown, 404),
                                   ("GET", unknown + "/ScanImageInfo", 404),
                                   ("GET", "/eSCL/ScanJobs/../ScannerStatus", 404),
                                   ("GET", "/eSCL/ScanJobs/%2e%2e/ScannerStatus", 404),
                                   ("GET", "/eSCL/ScanJobs/..%2f..%2fetc%2fpasswd/NextDocument", 404),
                                   ("GET", "/eSCL/ScanJobs/" + "a" * 5000, 404),
                                   ("GET", "/eSCL/../../etc/passwd", 404),
                                   ("DELETE", "/eSCL/ScannerStatus", 405), ("GET", "/eSCL/ScanJobs", 405),
                                   ("POST", job + "/NextDocument", 405)]:
            status, _, text = curl(rig, path, "-X", method)
            expect(status in (want, 414, 431) and b"root:" not in text, "%s %s: %d" % (method, path[:60], status))
        print("unknown jobs, path tricks and wrong methods: refused")
        expect(rig.server.poll() is None, "tvscand ended")


def scenario_profile():
    """With a colour profile configured, colour pages are corrected as tvscan --colour-profile
    corrects them: the same bytes."""
    profile = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "colour", "testdata",
                           "argyll-scanner-17.icc")
    with Rig("TVB4Wide:image={doc}", server_args=["--colour-profile", profile]) as rig:
        job = create(rig, settings(mode="RGB24", dpi=150, region=False))
        served = next_document(rig, job)
        tvscan = os.path.join(rig.root, "out", "tvscan-%d.png")
        run = subprocess.run([program("TVSCAN"), "--source", "flatbed", "--mode", "colour", "--resolution", "150",
                              "--colour-profile", profile, "--output", tvscan], env=rig.env, capture_output=True,
                             text=True, timeout=120)
        expect(run.returncode == 0, "tvscan: %s" % run.stderr)
        with open(tvscan % 1, "rb") as f:
            expect(f.read() == served, "the corrected page differs from tvscan's")
        plain = subprocess.run([program("TVSCAN"), "--source", "flatbed", "--mode", "colour", "--resolution", "150",
                                "--output", os.path.join(rig.root, "out", "plain-%d.png")], env=rig.env,
                               capture_output=True, text=True, timeout=120)
        expect(plain.returncode == 0, "tvscan: %s" % plain.stderr)
        with open(os.path.join(rig.root, "out", "plain-1.png"), "rb") as f:
            expect(f.read() != served, "the profile changed nothing")
        print("a colour page corrected by the profile: the same bytes as tvscan --colour-profile")


def scenario_batch():
    """A duplex batch under 20 status pollers; a client that drops a page mid-transfer gets it
    again; a job cancelled mid-batch gives the scanner back (feeder)."""
    with Rig("TR5200D:image={doc},sheets=30") as rig:
        # Twenty pollers in one event loop on a thread of their own: each answer is timed from the
        # request to its last byte.
        answers, stop = [], threading.Event()

        async def poller():
            while not stop.is_set():
                started = time.monotonic()
                reader, writer = await asyncio.open_connection("127.0.0.1", rig.port)
                writer.write(b"GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                data = await reader.read()
                writer.close()
                answers.append((data[:12], time.monotonic() - started))
                await asyncio.sleep(0.02)

        async def pollers():
            await asyncio.gather(*(poller() for _ in range(20)))
        loop = threading.Thread(target=lambda: asyncio.run(pollers()))
        loop.start()
        try:
            job = create(rig, settings(source="Feeder", extra="<scan:Duplex>true</scan:Duplex>"))
            # Drop the first page after its headers. A page the kernel took whole counts as sent (the
            # server cannot tell); one cut short is the next page again. Either way the batch goes on in order.
            with socket.create_connection(("127.0.0.1", rig.port), timeout=30) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(("GET %s/NextDocument HTTP/1.1\r\nHost: x\r\n\r\n" % job).encode())
                data = b""
                while b"\r\n\r\n" not in data:
                    data += s.recv(4096)
                status = int(data.split()[1])
            expect(status in (200, 503), "first NextDocument: %r" % data[:60])
            front, rear = document_rgb(), b"\xff" * (DOC_W * DOC_H * 3)
            pages = []
            while len(pages) < 6:
                page = next_document(rig, job)
                expect(page is not None, "the batch ended after %d pages" % len(pages))
                pages.append(Image.open(io.BytesIO(page)).convert("RGB").tobytes())
            dropped_again = status == 503 or first_difference(pages[0], front) is None
            for n, got in enumerate(pages):
                diff = first_difference(got, front if (n % 2 == 0) == dropped_again else rear)
                expect(diff is None, "page %d after the drop: %s" % (n + 1, diff))
            print("six pages in order after a dropped transfer (the dropped page %s)"
                  % ("came again" if dropped_again else "had reached the kernel whole"))
            status, _, text = curl(rig, job, "-X", "DELETE")
            expect(status == 200, "DELETE: %d %r" % (status, text))
            info = wait_job_state(rig, job, "Canceled")
            expect(next_document(rig, job) is None, "pages after the cancel")
            print("cancelled after %s pages" % info.findtext("pwg:ImagesCompleted", namespaces=NS))
        finally:
            stop.set()
            loop.join()
        errors = [a for a in answers if a[0] != b"HTTP/1.1 200"]
        expect(not errors, "status polls failed: %r" % errors[:3])
        times = sorted(a[1] for a in answers)
        print("%d status answers during the batch: median %.1f ms, slowest %.1f ms"
              % (len(times), 1000 * times[len(times) // 2], 1000 * times[-1]))
        # The 100 ms aim is the benchmark's to show on a quiet machine; a status answer that waited
        # for the scanner or the job would take seconds (the driver's lock waits 5 s).
        expect(times[-1] < 3, "a status answer took %.0f ms" % (1000 * times[-1]))
        # The lock is back: tvscan scans the next sheet at once.
        run = subprocess.run([program("TVSCAN"), "--source", "feeder", "--pages", "1", "--output",
                              os.path.join(rig.root, "out", "after-%d.png")], env=rig.env, capture_output=True,
                             text=True, timeout=60)
        expect(run.returncode == 0, "tvscan after the cancel: %s" % run.stderr)
        print("tvscan scans after the cancelled job")


def scenario_returns():
    """The scanner goes away and comes back (power, cable, a restarted bus): the status says so each
    time without anyone restarting the server, and a page scanned afterwards equals the document."""
    with Rig("TVB4Wide:image={doc}") as rig:
        def state():
            status, _, body = curl(rig, "/eSCL/ScannerStatus")
            expect(status == 200, "ScannerStatus answered %d" % status)
            return xml(body).findtext("pwg:State", namespaces=NS)

        expect(state() == "Idle", "the status before: %s" % state())
        for present, wanted in ((False, "Stopped"), (True, "Idle")):
            if present:
                rig.start_scanner()
            else:
                rig.stop_scanner()
            started = time.monotonic()
            while state() != wanted and time.monotonic() - started < 20:
                time.sleep(0.5)
            expect(state() == wanted, "20 s after the scanner %s the state is %s"
                   % ("came back" if present else "went", state()))
            print("the scanner %s: %s after %.1f s" % ("came back" if present else "went", wanted,
                                                      time.monotonic() - started))
        page = next_document(rig, create(rig, settings()))
        expect(page is not None, "no page after the scanner came back")
        image = Image.open(io.BytesIO(page)).convert("RGB")
        diff = first_difference(image.tobytes(), document_rgb())
        expect(image.size == (DOC_W, DOC_H) and diff is None, "the page after the return: %r %s" % (image.size, diff))
        print("a page after the return equals the document (%dx%d)" % image.size)


def scenario_slowloris():
    """A hundred silent connections and a trickling one hold nobody else up; idle ones are closed, and
    one that sends a header byte every few seconds is cut when its request has not arrived in 30 s."""
    with Rig("TR5200D:sheets=1") as rig:
        silent = [socket.create_connection(("127.0.0.1", rig.port)) for _ in range(100)]
        trickle = socket.create_connection(("127.0.0.1", rig.port))
        trickle.sendall(b"GET /eSCL/ScannerStatus HTTP/1.1\r\n")
        trickled = {}

        def keep_trickling():
            # Under the idle time-out each time, so only the whole-request deadline can end it.
            started = time.monotonic()
            try:
                while time.monotonic() - started < 60:
                    trickle.sendall(b"X")
                    trickle.settimeout(4)
                    try:
                        if trickle.recv(1) == b"":
                            break
                    except socket.timeout:
                        pass
            except OSError:
                pass  # reset by the server
            trickled["held"] = time.monotonic() - started

        trickler = threading.Thread(target=keep_trickling)
        trickler.start()
        started = time.monotonic()
        status, _, _ = curl(rig, "/eSCL/ScannerStatus")
        took = time.monotonic() - started
        expect(status == 200 and took < 2, "status with 100 silent clients: %d after %.2f s" % (status, took))
        print("answered in %.0f ms beside 100 silent connections" % (1000 * took))
        silent[0].settimeout(30)
        started = time.monotonic()
        expect(silent[0].recv(1) == b"", "a silent connection got data")
        closed = time.monotonic() - started
        expect(closed < 25, "a silent connection was held %.0f s" % closed)
        print("a silent connection was closed after %.0f s" % closed)
        trickler.join()
        held = trickled["held"]
        expect(25 < held < 45, "a trickling request was held %.0f s (its deadline is 30 s)" % held)
        print("a trickling request was cut after %.0f s" % held)
        for s in silent + [trickle]:
            s.close()


if __name__ == "__main__":
    if len(sys.argv) != 2 or "scenario_" + sys.argv[1] not in globals():
        print(__doc__)
        sys.exit(2)
    globals()["scenario_" + sys.argv[1]]()
