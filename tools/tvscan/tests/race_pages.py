#!/usr/bin/env python3
"""The race test's documents and its page check.

  race_pages.py documents DIR SIDES   writes SIDES documents DIR/side-NNN.ppm (front, rear, ...)
  race_pages.py identify FILE...      prints, per page file (binary PPM or 24-bit BMP), the number of
                                      the document side it equals, or "none: why"

Every pixel of a document names its place and its side: red is x mod 256, green y mod 256, blue
three times the side's number plus x div 256. A page (any window of a side) therefore tells from its
first pixel which side and which place it should be, and must then equal that window of that side
byte for byte. No two sides share a pixel value, so a page of one sheet never passes for another.
"""

import sys

WIDTH, LENGTH = 638, 160  # 8.5 x 2.13 inches at 75 dpi: the feeder's whole width


def pixel(side, x, y):
    return (x & 255, y & 255, 3 * side + (x >> 8))


def document(side):
    return bytes(v for y in range(LENGTH) for x in range(WIDTH) for v in pixel(side, x, y))


def write_documents(folder, sides):
    for side in range(sides):
        with open("%s/side-%03d.ppm" % (folder, side), "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (WIDTH, LENGTH))
            f.write(document(side))


def read_ppm(data):
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit colour PPM")
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[at + 1:at + 1 + 3 * w * h]


def read_bmp(data):
    if data[:2] != b"BM" or int.from_bytes(data[28:30], "little") != 24:
        raise ValueError("not a 24-bit BMP")
    offset = int.from_bytes(data[10:14], "little")
    w = int.from_bytes(data[18:22], "little", signed=True)
    h = int.from_bytes(data[22:26], "little", signed=True)
    stride = (3 * w + 3) & ~3
    rows = []
    for r in range(abs(h)):
        line = data[offset + r * stride:offset + r * stride + 3 * w]
        rows.append(bytes(line[i + k] for i in range(0, len(line), 3) for k in (2, 1, 0)))  # BGR to RGB
    if h > 0:
        rows.reverse()  # bottom-up
    return w, abs(h), b"".join(rows)


def identify(path):
    with open(path, "rb") as f:
        data = f.read()
    w, h, rgb = read_bmp(data) if data[:2] == b"BM" else read_ppm(data)
    if len(rgb) != 3 * w * h or w == 0 or h == 0:
        return "none: %dx%d page with %d bytes" % (w, h, len(rgb))
    r, g, b = rgb[0], rgb[1], rgb[2]
    side, x0, y0 = b // 3, r + 256 * (b % 3), g
    if x0 + w > WIDTH or y0 + h > LENGTH:
        return "none: a %dx%d page at %d,%d of side %d leaves the document" % (w, h, x0, y0, side)
    for y in range(h):
        want = bytes(v for x in range(x0, x0 + w) for v in pixel(side, x, y0 + y))
        got = rgb[3 * w * y:3 * w * (y + 1)]
        if got != want:
            x = next(i for i in range(len(got)) if got[i] != want[i]) // 3
            return "none: differs from side %d (window %dx%d at %d,%d) at line %d pixel %d" % (
                side, w, h, x0, y0, y, x)
    return str(side)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "documents":
        write_documents(sys.argv[2], int(sys.argv[3]))
        return 0
    if len(sys.argv) >= 2 and sys.argv[1] == "identify":
        for path in sys.argv[2:]:
            try:
                print(identify(path))
            except (ValueError, IndexError, OSError) as e:
                print("none: %s: %s" % (path, e))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
