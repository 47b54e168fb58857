"""Shared pieces of the end-to-end tests: a private configuration directory and runs of the
real binary."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from sandbox.world import BRIDGE, TOKEN, UPGRADED, clean_environment

__all__ = ["BRIDGE", "TOKEN", "UPGRADED", "BridgeCase"]


class BridgeCase(unittest.TestCase):
    """A test with its own home directory; `self.config` is the configuration path."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="bridge-e2e-")
        os.chmod(self.home, 0o700)
        self.config = os.path.join(self.home, "bridge.json")
        self.env = clean_environment(self.home)
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
        shutil.rmtree(self.home, ignore_errors=True)

    def write_config(self, values=None, mode=0o600, path=None):
        path = path or self.config
        with open(path, "w") as f:
            json.dump(UPGRADED if values is None else values, f)
        os.chmod(path, mode)
        return path

    def bridge(self, *args, stdin=None, env=None, timeout=30, config=True):
        """Runs the binary to its end and returns (exit status, stdout, stderr)."""
        argv = [BRIDGE] + (["-config", self.config] if config else []) + list(args)
        done = subprocess.run(argv, input=stdin, capture_output=True, text=True,
                              env=env or self.env, timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def start(self, *args, pass_fds=(), env=None):
        """Starts `bridge -config <config> args...` in the background."""
        process = subprocess.Popen([BRIDGE, "-config", self.config] + list(args),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=env or self.env, pass_fds=pass_fds)
        self.processes.append(process)
        return process

    def wait_until(self, predicate, timeout=10, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        self.fail("timed out waiting for " + what)

    def lock_held(self):
        """True once some process holds the configuration's lock."""
        import fcntl
        path = self.config + ".lock"
        if not os.path.exists(path):
            return False
        with open(path, "r+") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return True
            fcntl.flock(f, fcntl.LOCK_UN)
            return False

    def stop(self, process, sig=signal.SIGTERM, timeout=15):
        process.send_signal(sig)
        out, err = process.communicate(timeout=timeout)
        return process.returncode, out, err
