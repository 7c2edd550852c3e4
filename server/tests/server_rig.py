"""What tvscand's tests share: a private folder, tvemu serving one virtual scanner there, and
tvscand serving that scanner on a free loopback port. Every process is stopped by its id."""

import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sane", "tests"))
from python_binding_test import write_document  # noqa: E402  (the SANE backend tests' document)


def expect(cond, text):
    if not cond:
        print("FAILED: " + text, flush=True)
        sys.exit(1)


def program(name):
    path = os.environ.get(name)
    expect(path and os.path.exists(path), "%s is not set to an existing path (%r)" % (name, path))
    return path


class Rig:
    """`device`: tvemu's device spec, "{doc}" standing for the document's path."""

    def __init__(self, device, server_args=(), listen="127.0.0.1", announce=False, server_stderr=None):
        self.device = device
        self.server_args = list(server_args)
        self.listen = listen
        self.announce = announce
        self.server_stderr = server_stderr  # an open file for the server's messages
        self.children = []

    def __enter__(self):
        self._folder = tempfile.TemporaryDirectory(prefix="tvscand-test-")
        self.root = self._folder.name
        for sub in ("dev", "home", "run", "tmp", "lib", "conf", "out"):
            os.mkdir(os.path.join(self.root, sub))
        self.doc = os.path.join(self.root, "doc.ppm")
        write_document(self.doc)
        self.env = dict(os.environ)
        self.env.update({
            "TOVARIN_DEVICE_DIR": os.path.join(self.root, "dev"),
            "TOVARIN_HOME": os.path.join(self.root, "home"),
            "TOVARIN_OS_VERSION": "xp",
            "TOVARIN_OBJECT_SCOPE": "tvscand-test-%d" % os.getpid(),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "TMPDIR": os.path.join(self.root, "tmp"),
        })
        try:
            self.start_scanner()
            self.server = self.start([program("TVSCAND"), "--listen", self.listen + ":0", "--config", "/dev/null"] +
                                     ([] if self.announce else ["--no-announce"]) + self.server_args,
                                     stdout=subprocess.PIPE, stderr=self.server_stderr, text=True)
            line = self.server.stdout.readline()
            expect("/eSCL" in line, "tvscand did not start: %r" % line)
            self.port = int(line.rsplit(":", 1)[1].split("/")[0])
            self.base = "http://%s:%d" % (self.listen, self.port)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def start_scanner(self):
        """Starts tvemu (again, after stop_scanner) and waits until it serves."""
        ready = os.path.join(self.root, "ready")
        if os.path.exists(ready):
            os.unlink(ready)
        self.tvemu = self.start([program("TVEMU"), "--device-dir", self.env["TOVARIN_DEVICE_DIR"], "--ready-file",
                                 ready, "--device", "2=" + self.device.format(doc=self.doc)], stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            expect(self.tvemu.poll() is None and time.monotonic() < deadline, "tvemu did not start")
            time.sleep(0.05)

    def stop_scanner(self):
        """The scanner goes away: tvemu stopped by its process id."""
        self.tvemu.send_signal(signal.SIGINT)
        self.tvemu.wait(timeout=20)

    def start(self, command, **kwargs):
        p = subprocess.Popen(command, env=self.env, **kwargs)
        self.children.append(p)
        return p

    def __exit__(self, *exc):
        for p in reversed(self.children):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self._folder.cleanup()
        return False
