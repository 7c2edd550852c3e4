#!/usr/bin/env python3
"""Makes the test documents of the page-analysis and OCR tests: A4 sides rendered with DejaVu Sans.

make_documents.py batch JOBS       (one "KIND OUT [options]" a line)
make_documents.py KIND OUT [--dpi N] [--seed N] [--mode L|1|RGB] [--angle DEG] [--turn 0|90|180|270]
                  [--extras specks,bleed,holes,shadow]

KIND: text (a page of words), blank (paper with scanner noise and the extras asked for), line,
number, signature, checkbox (sparse sides: one short line, a page number alone, a signature, an
empty checkbox), photo (shaded blots, no lines). The words of text and line go to OUT.words, one
text line a line.
OUT's extension picks the format (.pgm/.ppm/.pbm for the C++ tests, .png for the scanner). The same
arguments always give the same file: every random choice comes from --seed.
"""
import argparse
import math
import random
from PIL import Image, ImageChops, ImageDraw, ImageFont, ImageOps

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
PAPER = 238

WORDS = """the of and to in is was for that with as on by at from his her which are this be had not
have were but they one all their there been has when who will more would its into only two other
time new some could these may first than then after over also most made years between world about
state under never three city during through people without water against school family public
history music because system small often number house within power night large early around
question market policy series morning country office change service report before member letter
Monday London Paris Europe March October Anna Peter Smith River Church Street Road Garden Council
invoice payment account balance amount total order delivery customer contract signature page
2024 1998 15 42 307 8150 12.50 99""".split()


def mm(value, dpi):
    return int(round(value / 25.4 * dpi))


def paper(size, rng):
    # Scanner noise: the sum of two uniform fields (a triangle of +-6 levels) around the paper.
    w, h = size
    a = Image.frombytes("L", size, rng.randbytes(w * h)).point(lambda v: v * 7 // 256)
    b = Image.frombytes("L", size, rng.randbytes(w * h)).point(lambda v: v * 7 // 256)
    base = Image.new("L", size, PAPER - 6)
    return ImageChops.add(ImageChops.add(base, a), b)


def render_text(size, dpi, rng, fill=0):
    img = Image.new("L", size, 255)
    draw = ImageDraw.Draw(img)
    font = ImageFont.truetype(FONT, int(round(11 / 72 * dpi)))
    left, top = mm(25, dpi), mm(25, dpi)
    right, bottom = size[0] - mm(25, dpi), size[1] - mm(30, dpi)
    step = int(round(11 / 72 * dpi * 1.6))
    space = draw.textlength(" ", font=font)
    lines = []
    y = top
    while y + step < bottom:
        x, words = left, []
        while True:
            word = rng.choice(WORDS)
            width = draw.textlength(word, font=font)
            if x + width > right:
                break
            draw.text((x, y), word, font=font, fill=fill)
            words.append(word)
            x += width + space
        lines.append(words)
        y += step
    return img, lines


def ink_layer(size, dpi, rng, kind):
    """A white layer with the sparse content drawn black (0), and the words on it (one text line)."""
    img = Image.new("L", size, 255)
    words = []
    draw = ImageDraw.Draw(img)
    w, h = size
    if kind == "line":
        font = ImageFont.truetype(FONT, int(round(10 / 72 * dpi)))
        text = rng.choice(["Please turn over", "Continued overleaf", "Page left blank"])
        words = text.split()
        draw.text((rng.randint(mm(25, dpi), w // 2), rng.randint(mm(30, dpi), h - mm(40, dpi))), text, font=font, fill=0)
    elif kind == "number":
        font = ImageFont.truetype(FONT, int(round(10 / 72 * dpi)))
        draw.text((w // 2, h - mm(15, dpi)), str(rng.randint(2, 9)), font=font, fill=0, anchor="ms")
    elif kind == "signature":
        x0, y0 = rng.randint(mm(30, dpi), w // 2), rng.randint(h // 2, h - mm(50, dpi))
        points = []
        for i in range(60):
            t = i / 59
            points.append((x0 + t * mm(50, dpi), y0 + math.sin(t * 14 + rng.random()) * mm(4, dpi) * (1 - t / 2)))
        draw.line(points, fill=0, width=max(1, mm(0.5, dpi)), joint="curve")
    elif kind == "checkbox":
        x0, y0 = rng.randint(mm(25, dpi), w - mm(40, dpi)), rng.randint(mm(25, dpi), h - mm(40, dpi))
        side = mm(4, dpi)
        draw.rectangle((x0, y0, x0 + side, y0 + side), outline=0, width=max(1, mm(0.3, dpi)))
    return img, words


def add_extras(img, dpi, rng, extras):
    draw = ImageDraw.Draw(img)
    w, h = img.size
    if "bleed" in extras:
        # The rear's text, mirrored and faint: paper darkened by about 35 levels where its ink is.
        back, _ = render_text(img.size, dpi, rng)
        back = ImageOps.mirror(back).point(lambda v: 255 - (255 - v) * 35 // 255)
        img = ImageChops.multiply(img, back.point(lambda v: v))
        draw = ImageDraw.Draw(img)
    if "specks" in extras:
        for _ in range(rng.randint(20, 60)):
            x, y, r = rng.randrange(w), rng.randrange(h), rng.uniform(0.5, mm(0.25, dpi))
            draw.ellipse((x - r, y - r, x + r, y + r), fill=rng.randint(10, 90))
    if "holes" in extras:
        r = mm(3, dpi)
        for cy in (h // 2 - mm(40, dpi), h // 2 + mm(40, dpi)):
            cx = mm(12, dpi)
            draw.ellipse((cx - r, cy - r, cx + r, cy + r), fill=25)
    if "shadow" in extras:
        depth = mm(rng.uniform(2, 6), dpi)
        for i in range(depth):
            level = 40 + (PAPER - 40) * i // depth
            draw.line((i, 0, i, h), fill=level)
            draw.line((0, i, w, i), fill=level)
    return img


def photo(size, rng):
    img = Image.new("L", size, rng.randint(90, 160))
    draw = ImageDraw.Draw(img)
    w, h = size
    for _ in range(40):
        x, y = rng.randrange(w), rng.randrange(h)
        rx, ry = rng.randint(w // 20, w // 4), rng.randint(h // 20, h // 4)
        draw.ellipse((x - rx, y - ry, x + rx, y + ry), fill=rng.randint(0, 255))
    return img


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("kind")
    p.add_argument("out")
    p.add_argument("--dpi", type=int, default=300)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--mode", default="L")
    p.add_argument("--angle", type=float, default=0.0)
    p.add_argument("--turn", type=int, default=0)
    p.add_argument("--extras", default="")
    a = p.parse_args(argv)
    if a.kind == "batch":
        with open(a.out) as jobs:
            for job in jobs:
                if job.strip():
                    main(job.split())
        return
    rng = random.Random(a.seed)
    size = (mm(210, a.dpi), mm(297, a.dpi))
    extras = set(filter(None, a.extras.split(",")))

    if a.kind == "photo":
        page = photo(size, rng)
    else:
        page = paper(size, rng)
        lines = []
        if a.kind == "text":
            ink, lines = render_text(size, a.dpi, rng)
        elif a.kind == "blank":
            ink = None
        else:
            ink, words = ink_layer(size, a.dpi, rng, a.kind)
            lines = [words] if words else []
        if lines:
            with open(a.out + ".words", "w") as f:
                f.write("\n".join(" ".join(words) for words in lines) + "\n")
        if ink is not None:
            # Ink over paper: a pen darker than any noise, anti-aliased edges kept.
            page = ImageChops.multiply(page, ink.point(lambda v: 20 + v * 235 // 255))
        page = add_extras(page, a.dpi, rng, extras)
    if a.angle:
        page = page.rotate(a.angle, resample=Image.BICUBIC, fillcolor=PAPER)
    if a.turn:
        page = page.rotate(a.turn, expand=True)
    if a.mode == "1":
        page = page.point(lambda v: 255 if v >= 128 else 0).convert("1", dither=Image.Dither.NONE)
    elif a.mode == "RGB":
        page = ImageOps.colorize(page, black=(20, 20, 60), white=(250, 246, 236))
    page.save(a.out, dpi=(a.dpi, a.dpi))


if __name__ == "__main__":
    main()
