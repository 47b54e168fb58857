"""A publish that has to create folders makes each new folder's entry durable in the folder above
it (seen with strace through the real binary)."""

import os
import re
import signal
import subprocess
import unittest

from harness import BRIDGE, TOKEN, BridgeCase
from test_delivery import DeliveryCase


def flushed(trace):
    """The paths strace -y saw flushed with fsync, in order."""
    with open(trace) as f:
        return re.findall(r"fsync\(\d+<([^>]*)>\)\s+=\s+0", f.read())


class Durability(BridgeCase):
    def test_init_flushes_every_folder_it_created(self):
        openclaw = os.path.join(self.home, "openclaw")
        with open(openclaw, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(openclaw, 0o755)
        home = os.path.realpath(self.home)
        config = os.path.join(home, "new", "deeper", "bridge.json")
        trace = os.path.join(home, "trace")
        done = subprocess.run(
            ["strace", "-f", "-y", "-qq", "-e", "trace=fsync", "-o", trace,
             BRIDGE, "-config", config, "init", "-url", "https://service.test",
             "-openclaw", openclaw],
            input=TOKEN + "\n", capture_output=True, text=True, env=self.env, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        paths = flushed(trace)
        # The file, its folder, then each folder above that was created, up to the first that
        # already existed.
        self.assertTrue(paths[0].startswith(config + "."), paths)
        self.assertEqual(paths[1:], [os.path.dirname(config), os.path.join(home, "new"), home])


class PartitionDurability(DeliveryCase):
    def test_the_first_partitions_of_a_run_are_flushed_into_their_folders(self):
        wrapper = os.path.join(self.home, "traced-bridge")
        trace = os.path.join(self.home, "trace")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec strace -f -y -qq -e trace=fsync -o '%s' '%s' \"$@\"\n"
                    % (trace, BRIDGE))
        os.chmod(wrapper, 0o700)
        self.service.add_tasks(self.handoff("task-1"))
        process, lines = self.world.start_bridge("run", bridge=wrapper)
        self.wait_until(lambda: self.settled("task-1"), timeout=30, what="the delivery")
        with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
            [bridge_pid] = [int(pid) for pid in f.read().split()]
        os.kill(bridge_pid, signal.SIGUSR1)
        self.assertEqual(process.wait(timeout=20), 0)
        lines.join()
        state = os.path.realpath(self.state)
        paths = set(flushed(trace))
        # Each of these holds nothing but the partition folder made in this run: only a flush
        # of its own makes that folder's entry durable.
        for folder in (".history", ".domain-feed", ".batches"):
            self.assertIn(state + folder, paths)


if __name__ == "__main__":
    unittest.main()
