#!/usr/bin/python3
"""tvcolor against Little CMS's tificc on the same noisy A4 page (300 dpi, 8-bit RGB TIFF) through the same
scanner profiles, perceptual intent, into sRGB: processor time (user + system) and peak resident memory of
each run, the two programs taking turns, min and median over the rounds, the ratio of the medians and the
smallest ratio of one round's times.
Fails only on wrong results: a program that fails, or outputs further apart than 1.5 on average.

    bench/colour/tvcolor_bench.py [build/default/bin/tvcolor] [rounds]
"""
import os
import shutil
import statistics
import sys
import tempfile

from PIL import Image, ImageChops, ImageStat

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "..", "..", "colour", "testdata")
PROFILES = ["argyll-scanner-17.icc", "argyll-scanner-33.icc", "argyll-scanner-xyz-17.icc"]


def noisy_page(path, width=2480, height=3508):
    # Gradients across, down and along the diagonal with scanner-like noise on every channel.
    channels = []
    for angle in (90, 0, 45):
        ramp = Image.linear_gradient("L").rotate(angle, expand=angle == 45).resize((width, height))
        channels.append(ImageChops.add(ramp, Image.effect_noise((width, height), 12), offset=-128))
    Image.merge("RGB", channels).save(path)


def run(command, log):
    """Processor seconds (user + system) and peak resident kilobytes of one run. GNU time reports the peak of
    the program it starts (a process started from this one would inherit this interpreter's peak); the
    time comes from the kernel's account of GNU time and the program it reaped, to the microsecond (GNU
    time prints hundredths, too coarse for runs of a tenth of a second)."""
    with open(log, "wb") as out:
        pid = os.posix_spawnp("/usr/bin/time", ["/usr/bin/time", "-f", "@@ %M"] + command, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1), (os.POSIX_SPAWN_DUP2, out.fileno(), 2)])
        _, status, usage = os.wait4(pid, 0)
    with open(log, errors="replace") as f:
        text = f.read()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed: %s" % (command[0], text))
    return usage.ru_utime + usage.ru_stime, int(text[text.rindex("@@ ") + 3:].split()[0])


def mean_difference(a, b):
    d = ImageChops.difference(Image.open(a).convert("RGB"), Image.open(b).convert("RGB"))
    return sum(ImageStat.Stat(d).mean) / 3


def main():
    tvcolor = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/tvcolor"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if shutil.which("tificc") is None:
        print("tificc is not installed (Debian liblcms2-utils); nothing measured")
        return 0
    work = tempfile.mkdtemp(prefix="tvcolor-bench-")
    try:
        page = os.path.join(work, "page.tif")
        noisy_page(page)
        print("noisy A4 page, 2480 x 3508, 8-bit RGB TIFF without compression; %d rounds, programs in turn" % rounds)
        print("%-26s %-8s %9s %9s %9s %9s %9s %10s" % ("profile", "program", "cpu min", "cpu med", "MB peak", "x faster",
                                                        "x min", "mean diff"))
        wrong = False
        for name in PROFILES:
            profile = os.path.join(TESTDATA, name)
            ours, theirs = os.path.join(work, "ours.tif"), os.path.join(work, "theirs.tif")
            times = {"tvcolor": [], "tificc": []}
            peaks = {"tvcolor": [], "tificc": []}
            for _ in range(rounds):
                for program, command in (("tvcolor", [tvcolor, "--profile", profile, page, ours]),
                                         ("tificc", ["tificc", "-i" + profile, "-t0", page, theirs])):
                    seconds, peak = run(command, os.path.join(work, "log.txt"))
                    times[program].append(seconds)
                    peaks[program].append(peak)
            difference = mean_difference(ours, theirs)
            wrong |= difference > 1.5
            ratio = statistics.median(times["tificc"]) / statistics.median(times["tvcolor"])
            lowest = min(b / a for a, b in zip(times["tvcolor"], times["tificc"]))
            for program in ("tvcolor", "tificc"):
                ours = program == "tvcolor"
                print("%-26s %-8s %9.3f %9.3f %9.1f %9s %9s %10s" % (
                    name, program, min(times[program]), statistics.median(times[program]),
                    max(peaks[program]) / 1024, "%.2f" % ratio if ours else "", "%.2f" % lowest if ours else "",
                    "%.2f" % difference if ours else ""))
        return 1 if wrong else 0
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
