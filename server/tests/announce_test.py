#!/usr/bin/env python3
"""The server's announcement, seen by avahi-browse: a private system bus and avahi-daemon in a
network and mount namespace of their own (a veth pair as the network, a private /run for the
daemons' fixed paths), so that nothing reaches the machine's network or its daemons.

Exits 77 (skipped) saying why when the namespaces or the daemon cannot be had.
Environment: TVEMU, TVSCAND, TVSCAN (programs)."""

import os
import shutil
import subprocess
import sys
import time

from server_rig import Rig, expect

SKIP = 77

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=tv0,tv1
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""

WANTED = {"txtvers", "ty", "rs", "vers", "pdl", "cs", "is", "duplex", "UUID", "representation", "adminurl", "note"}


def skip(why):
    print("SKIPPED: " + why, flush=True)
    sys.exit(SKIP)


def inside():
    """In the namespaces: the network, the daemons, tvemu and tvscand, then avahi-browse."""
    run = lambda *c: subprocess.run(c, check=True, capture_output=True)  # noqa: E731
    run("ip", "link", "set", "lo", "up")
    run("ip", "link", "add", "tv0", "type", "veth", "peer", "name", "tv1")
    run("ip", "addr", "add", "10.77.0.1/24", "dev", "tv0")
    run("ip", "addr", "add", "10.77.0.2/24", "dev", "tv1")
    run("ip", "link", "set", "tv0", "up")
    run("ip", "link", "set", "tv1", "up")
    run("mount", "-t", "tmpfs", "tmpfs", "/run")
    os.makedirs("/run/dbus")
    os.makedirs("/run/avahi-daemon")
    with open("/run/bus.conf", "w") as f:
        f.write(BUS_CONF)
    with open("/run/avahi.conf", "w") as f:
        f.write(AVAHI_CONF)
    daemons = []
    try:
        daemons.append(subprocess.Popen(["dbus-daemon", "--config-file=/run/bus.conf", "--nofork"]))
        for _ in range(100):
            if os.path.exists("/run/dbus/system_bus_socket"):
                break
            time.sleep(0.05)
        # A client from a network not allowed is refused with a reason (loopback is always allowed,
        # so this needs the namespace's own network).
        with Rig("TR5200D:sheets=1", listen="10.77.0.1") as rig:
            answer = subprocess.run(["curl", "-s", "-w", " %{http_code}", rig.base + "/eSCL/ScannerStatus"],
                                    capture_output=True, text=True, timeout=30).stdout
            expect(answer.endswith(" 403") and "--allow" in answer, "a client not allowed: %r" % answer)
            print("a client from 10.77.0.1 without --allow: %s" % answer.replace("\n", " "))
        log = open("/run/tvscand.log", "w+")
        with Rig("TR5200D:sheets=1", listen="10.77.0.1", announce=True, server_args=["--name", "Office scanner", "--allow", "10.77.0.0/24"],
                 server_stderr=log) as rig:
            # No Avahi daemon yet: the server serves, and says so once.
            status = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", rig.base + "/eSCL/ScannerStatus"],
                                    capture_output=True, text=True, timeout=30).stdout
            time.sleep(1)
            log.seek(0)
            said = log.read()
            expect(status == "200", "status without an Avahi daemon: %r" % status)
            expect(said.count("no Avahi daemon") == 1, "the missing daemon was told %d times: %r"
                   % (said.count("no Avahi daemon"), said))
            print("without a daemon: served, and said: %s" % said.strip().splitlines()[0])
            # The daemon comes: the scanner is announced without a restart.
            daemons.append(subprocess.Popen(["avahi-daemon", "-f", "/run/avahi.conf", "--no-chroot", "--no-drop-root",
                                             "--no-rlimits"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
            for _ in range(100):
                if subprocess.run(["avahi-browse", "-atp"], capture_output=True, timeout=10).returncode == 0:
                    break
                if daemons[-1].poll() is not None:
                    skip("avahi-daemon did not start: " + daemons[-1].stderr.read().decode()[-300:])
                time.sleep(0.1)
            seen = ""
            for _ in range(50):
                seen = subprocess.run(["avahi-browse", "-rpt", "_uscan._tcp"], capture_output=True, text=True,
                                      timeout=20).stdout
                if any(line.startswith("=") for line in seen.splitlines()):
                    break
                time.sleep(0.2)
            resolved = [line.split(";") for line in seen.splitlines() if line.startswith("=")]
            expect(resolved, "no _uscan._tcp service resolved: %r" % seen)
            fields = resolved[0]
            print("resolved: %s" % ";".join(fields[:9]))
            name = fields[3].replace("\\032", " ")  # avahi-browse -p escapes spaces
            expect(name == "Office scanner" and fields[8] == str(rig.port), "name and port %r" % fields[:9])
            txt = dict(item.strip('"').split("=", 1) for item in fields[9].split('" "'))
            print("TXT: %r" % txt)
            expect(WANTED <= set(txt), "TXT keys missing: %r" % (WANTED - set(txt)))
            expect(txt["rs"] == "eSCL" and txt["duplex"] == "T" and txt["is"] == "adf" and txt["ty"] == "Office scanner",
                   "TXT values %r" % txt)
            expect(txt["adminurl"].endswith(":%d/" % rig.port), "adminurl %r" % txt["adminurl"])
            # The scanner goes away and comes back, with nobody asking the server anything: the
            # service is withdrawn, then announced again.
            for present in (False, True):
                if present:
                    rig.start_scanner()
                else:
                    rig.stop_scanner()
                started = time.monotonic()
                while time.monotonic() - started < 40:
                    seen = subprocess.run(["avahi-browse", "-rpt", "_uscan._tcp"], capture_output=True, text=True,
                                          timeout=20).stdout
                    if any(line.startswith("=") for line in seen.splitlines()) == present:
                        break
                    time.sleep(0.5)
                expect(any(line.startswith("=") for line in seen.splitlines()) == present,
                       "40 s after the scanner %s, the service is %s: %r"
                       % ("came back" if present else "went", "still missing" if present else "still there", seen))
                print("the scanner %s: the service %s after %.1f s"
                      % ("came back" if present else "went", "is back" if present else "was withdrawn",
                         time.monotonic() - started))
    finally:
        for d in reversed(daemons):
            d.terminate()
            d.wait(timeout=10)


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--inside":
        inside()
        return 0
    if os.geteuid() != 0:
        skip("avahi-daemon runs only as root, and the private network namespace needs root too")
    for tool in ("avahi-daemon", "avahi-browse", "dbus-daemon", "ip", "unshare"):
        if shutil.which(tool) is None:
            skip("%s is not installed" % tool)
    probe = subprocess.run(["unshare", "--net", "--mount", "ip", "link", "add", "tv0", "type", "veth", "peer", "name",
                            "tv1"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip("no private network namespace with a veth pair here: " + probe.stderr.strip())
    return subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), "--inside"], timeout=240).returncode


if __name__ == "__main__":
    sys.exit(main())
