#!/usr/bin/env python3
"""Reads an image file with Pillow, an independent reader, for the writer tests.

read_back.py IMAGE OUT: writes OUT.txt with "mode width height xdpi ydpi frames" and OUT.raw with
the first frame's pixels as grey bytes (bi-level and grey images) or RGB bytes (colour images).
"""
import sys
from PIL import Image

image = Image.open(sys.argv[1])
frames = getattr(image, "n_frames", 1)
mode = image.mode
dpi = image.info.get("dpi", (0, 0))
if mode in ("1", "L") or (mode == "P" and all(
        r == g == b for r, g, b in zip(*[iter(image.getpalette()[:768])] * 3))):
    pixels = image.convert("L").tobytes()
else:
    pixels = image.convert("RGB").tobytes()
with open(sys.argv[2] + ".txt", "w") as out:
    out.write(f"{mode} {image.width} {image.height} {round(float(dpi[0]))} {round(float(dpi[1]))} {frames}\n")
with open(sys.argv[2] + ".raw", "wb") as out:
    out.write(pixels)
