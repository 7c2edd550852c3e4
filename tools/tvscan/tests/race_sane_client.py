#!/usr/bin/env python3
"""The race test's frontend of the scanner access backend: Debian's Python binding, run with the
backend as libsane.so.1 (PYTHONPATH and LD_LIBRARY_PATH set by the caller).

  race_sane_client.py DEVICE OUTDIR PAGES LEFT TOP WIDTH LENGTH   (area in millimetres)

Scans up to PAGES duplex colour pages at 75 dpi into OUTDIR/pNNN.ppm and exits 0; a "Device busy"
before the first page exits 5 and an empty feeder before the first page exits 6, each with no page
written; anything else (busy within the batch included) exits 1."""

import sys

import _sane
import sane


def main():
    device, out, pages = sys.argv[1], sys.argv[2], int(sys.argv[3])
    left, top, width, length = (float(v) for v in sys.argv[4:8])
    sane.init()
    sane.get_devices()
    try:
        d = sane.open(device)
    except _sane.error as e:
        print("open: %s" % e, file=sys.stderr)
        return 5 if str(e) == "Device busy" else 1
    d.mode = "Color"
    d.resolution = 75
    d.source = "ADF Duplex"
    d.tl_x, d.tl_y, d.br_x, d.br_y = left, top, left + width, top + length
    scanned = 0
    while scanned < pages:
        try:
            d.start()
        except _sane.error as e:
            print("start of page %d: %s" % (scanned + 1, e), file=sys.stderr)
            if scanned == 0 and str(e) in ("Device busy", "Document feeder out of documents"):
                return 5 if str(e) == "Device busy" else 6
            if scanned > 0 and str(e) == "Document feeder out of documents":
                break
            return 1
        data, w, h = d.dev.snap(True, False, None)[:3]  # no cancel between the pages of a batch
        with open("%s/p%03d.ppm" % (out, scanned + 1), "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (w, h))
            f.write(bytes(data))
        scanned += 1
    d.cancel()
    d.close()
    sane.exit()
    print("%d pages" % scanned)
    return 0


if __name__ == "__main__":
    sys.exit(main())
