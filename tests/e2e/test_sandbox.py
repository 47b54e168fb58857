"""The README's first command: the sandbox walk-through plays to its end and every one of its own
checks passes; kept running, it takes a handoff from the command line and stops cleanly."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from sandbox.world import BRIDGE

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The walk-through takes about a minute; under ThreadSanitizer, beside other suites, over two.
# This bounds a walk-through that hangs; a slow one must still pass.
WALK_LIMIT = 400


def sandbox_command(*args):
    return [sys.executable, "-m", "sandbox"] + list(args)


class Narration:
    """What a running walk-through has printed so far."""

    def __init__(self, stream):
        self.text = ""
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self.text += line
                self._cond.notify_all()

    def wait_for(self, needle, timeout):
        with self._cond:
            if not self._cond.wait_for(lambda: needle in self.text, timeout):
                raise AssertionError("%r never printed; so far:\n%s" % (needle, self.text))

    def finish(self):
        self._thread.join(10)
        return self.text


class Walkthrough(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="bridge-sandbox-test-")
        self.env = dict(os.environ, PYTHONPATH=TESTS, PYTHONUNBUFFERED="1")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_plays_to_the_end_and_every_check_passes(self):
        done = subprocess.run(sandbox_command("--bridge", BRIDGE, "--dir", self.root),
                              capture_output=True, text=True, env=self.env, timeout=WALK_LIMIT)
        report = done.stdout.split("== Checks")[-1]
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn("FAIL", report)
        self.assertEqual(report.count("\n  ok "), 14, report)
        self.assertIn("Everything the sandbox wrote lives in " + self.root, done.stdout)
        # What it narrated came from what happened: each delivery was told once.
        self.assertEqual(done.stdout.count("conversation receives batch "), 1)
        # The note, the GitLab reference and the GitHub signal.
        self.assertEqual(done.stdout.count("through the gateway"), 3)

    def test_kept_running_it_takes_a_handoff_and_stops_on_sigint(self):
        process = subprocess.Popen(
            sandbox_command("--bridge", BRIDGE, "--dir", self.root, "--keep-running"),
            stdout=subprocess.PIPE, text=True, env=self.env)
        narration = Narration(process.stdout)
        try:
            narration.wait_for("stays up", timeout=WALK_LIMIT)
            added = subprocess.run(sandbox_command("handoff", self.root, "--pr", "12", "--note",
                                                   "One more thing", "--id", "extra-1"),
                                   capture_output=True, text=True, env=self.env, timeout=30)
            self.assertEqual((added.returncode, added.stdout), (0, "extra-1\n"), added.stderr)
            narration.wait_for("hands out extra-1", timeout=30)
            narration.wait_for("receives note “One more thing”", timeout=30)
            time.sleep(0.5)
            process.send_signal(signal.SIGINT)
            process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        text = narration.finish()
        self.assertEqual(process.returncode, 0, text)
        self.assertIn("run exits with status 0", text.split("stays up")[-1])


if __name__ == "__main__":
    unittest.main()
