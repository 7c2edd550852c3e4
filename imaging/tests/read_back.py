#!/usr/bin/env python3
"""Reads an image file with Pillow, an independent reader, for the writer tests.

read_back.py IMAGE OUT: writes OUT.txt with "mode width height xdpi ydpi frames profile" and OUT.raw
with the first frame's pixels as grey bytes (bi-level and grey images) or RGB bytes (colour images).
profile is "none" without an embedded colour profile, "sRGB" for an RGB profile whose primaries are
sRGB's (adapted to D50, as ICC profiles hold them), else "other".
"""
import io
import sys
from PIL import Image, ImageCms

# sRGB's red, green and blue colorants in the D50 connection space. (The media white point is no test:
# version 2 profiles give D65 there, version 4 profiles D50.)
SRGB_D50 = [(0.4361, 0.2225, 0.0139), (0.3851, 0.7169, 0.0971), (0.1431, 0.0606, 0.7141)]


def judge(icc):
    if not icc:
        return "none"
    profile = ImageCms.ImageCmsProfile(io.BytesIO(icc)).profile
    if profile.xcolor_space.strip() != "RGB":
        return "other"
    colorants = [profile.red_colorant, profile.green_colorant, profile.blue_colorant]
    if any(c is None for c in colorants):
        return "other"
    close = all(abs(got - want) < 0.002 for c, ref in zip(colorants, SRGB_D50) for got, want in zip(c[0], ref))
    return "sRGB" if close else "other"


image = Image.open(sys.argv[1])
frames = getattr(image, "n_frames", 1)
mode = image.mode
dpi = image.info.get("dpi", (0, 0))
profile = judge(image.info.get("icc_profile"))
if mode in ("1", "L") or (mode == "P" and all(
        r == g == b for r, g, b in zip(*[iter(image.getpalette()[:768])] * 3))):
    pixels = image.convert("L").tobytes()
else:
    pixels = image.convert("RGB").tobytes()
with open(sys.argv[2] + ".txt", "w") as out:
    out.write(f"{mode} {image.width} {image.height} {round(float(dpi[0]))} {round(float(dpi[1]))} {frames} "
              f"{profile}\n")
with open(sys.argv[2] + ".raw", "wb") as out:
    out.write(pixels)
