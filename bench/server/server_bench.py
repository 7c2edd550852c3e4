#!/usr/bin/env python3
"""server_bench: a duplex batch scanned through tvscand by a real network scanning client (Debian's
sane-airscan through Debian's Python binding, unpacked) against tvscan writing the same batch to
PNG files, both from tvemu's TR5200D: pages per second and host processor time per page (tvscan's
process; tvscand's and the client's together), best of several runs with the spread; then
tvscand's resident memory through a 50-page batch. Fails only when a batch does not give its pages.

Environment: TVEMU, TVSCAND, TVSCAN (programs), CLIENTS (folder the two packages are unpacked
into; fetched there when missing), FETCH (the fetch script). Arguments: [sheets per run] [runs]."""

import os
import resource
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "tests"))
from server_rig import Rig, expect  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
AIRSCAN_LIB = "usr/lib/x86_64-linux-gnu/sane/libsane-airscan.so.1"
BINDING = "usr/lib/python3/dist-packages"


def process_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def client_batch():
    """Child: scans the whole duplex batch through the client; prints the page count."""
    import _sane
    import sane
    sane.init()
    d = sane.open(sane.get_devices()[0][0])
    d.mode = "Color"
    d.resolution = 300
    d.source = "ADF Duplex"
    pages = 0
    while True:
        try:
            d.start()
        except _sane.error:
            break
        data = d.dev.snap(False, False, None)[0]
        expect(len(data) > 0, "an empty page")
        pages += 1
    d.close()
    sane.exit()
    print(pages)


def device(sheets):
    return "TR5200D:sheets=%d" % sheets


def run_tvscan(sheets):
    with Rig(device(sheets)) as rig:
        before = children_cpu()
        started = time.monotonic()
        out = subprocess.run([os.environ["TVSCAN"], "--source", "duplex", "--mode", "colour", "--resolution", "300",
                              "--output", os.path.join(rig.root, "out", "p-%03d")], env=rig.env,
                             capture_output=True, text=True, timeout=600)
        wall = time.monotonic() - started
        cpu = children_cpu() - before
        pages = len(out.stdout.split())
        expect(out.returncode == 0 and pages == 2 * sheets, "tvscan: %d pages, %s" % (pages, out.stderr))
        return wall, cpu, pages


def run_server(sheets, clients, memory=None):
    with Rig(device(sheets)) as rig:
        os.symlink(os.path.join(clients, "sane-airscan", AIRSCAN_LIB), os.path.join(rig.root, "lib", "libsane.so.1"))
        with open(os.path.join(rig.root, "conf", "airscan.conf"), "w") as f:
            f.write('[devices]\n"bench" = %s/eSCL, eSCL\n[options]\ndiscovery = disable\n' % rig.base)
        env = dict(rig.env, SANE_CONFIG_DIR=os.path.join(rig.root, "conf"),
                   LD_LIBRARY_PATH=os.path.join(rig.root, "lib"), PYTHONPATH=os.path.join(clients, "python3-sane", BINDING))
        pid = rig.server.pid
        samples, done = [], threading.Event()

        def sample():
            while not done.is_set():
                samples.append(rss_mb(pid))
                time.sleep(0.1)
        sampler = threading.Thread(target=sample)
        sampler.start()
        server_before = process_cpu(pid)
        before = children_cpu()
        started = time.monotonic()
        out = subprocess.run([sys.executable, __file__, "--client"], env=env, capture_output=True, text=True,
                             timeout=900)
        wall = time.monotonic() - started
        server_cpu = process_cpu(pid) - server_before
        cpu = children_cpu() - before + server_cpu
        done.set()
        sampler.join()
        pages = int(out.stdout.split()[-1]) if out.returncode == 0 and out.stdout.split() else 0
        expect(pages == 2 * sheets, "through tvscand: %d pages, %s" % (pages, out.stderr[-500:]))
        if memory is not None:
            memory.extend(samples)
        return wall, cpu, pages, server_cpu


def summary(name, runs):
    rates = [r[2] / r[0] for r in runs]
    cpus = [1000 * r[1] / r[2] for r in runs]
    print("%-28s %6.2f pages/s (%.2f-%.2f)   %6.1f ms CPU a page (%.1f-%.1f)"
          % (name, max(rates), min(rates), max(rates), min(cpus), min(cpus), max(cpus)))
    return max(rates), min(cpus)


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--client":
        client_batch()
        return 0
    sheets = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    clients = os.environ["CLIENTS"]
    for package, holds in (("python3-sane", BINDING + "/sane.py"), ("sane-airscan", AIRSCAN_LIB)):
        subprocess.run(["sh", os.environ["FETCH"], os.path.join(clients, package), package, holds], check=True)
    print("duplex colour batch at 300 dpi, %d sheets (%d pages) a run, best of %d runs (range in brackets)"
          % (sheets, 2 * sheets, count))
    tvscan, server = [], []
    for _ in range(count):  # interleaved, so that other load on the machine falls on both alike
        tvscan.append(run_tvscan(sheets))
        server.append(run_server(sheets, clients))
    ref_rate, ref_cpu = summary("tvscan (PNG files)", tvscan)
    rate, cpu = summary("tvscand + airscan client", server)
    alone = [1000 * r[3] / r[2] for r in server]
    print("%-28s %6s              %6.1f ms CPU a page (%.1f-%.1f)"
          % ("  of which tvscand", "", min(alone), min(alone), max(alone)))
    print("tvscand + client against tvscan: %.2f times the pages a second, %.2f times the CPU a page "
          "(tvscand alone %.2f times)" % (rate / ref_rate, cpu / ref_cpu, min(alone) / ref_cpu))
    memory = []
    wall, _, pages, _ = run_server(25, clients, memory)
    print("tvscand resident memory through a %d-page batch: first %.1f MB, highest %.1f MB, last %.1f MB "
          "(%d samples, %.1f s)" % (pages, memory[0], max(memory), memory[-1], len(memory), wall))
    return 0


if __name__ == "__main__":
    sys.exit(main())
