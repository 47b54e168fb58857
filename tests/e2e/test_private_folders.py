"""The folders the bridge keeps beside its configuration, and its lock, are its own: a symbolic
link, or a folder others may write to, in their place stops `run` and `resolve` before anything is
written. A publish that has to create folders makes each new folder's entry durable in the folder
above it (seen with strace through the real binary)."""

import os
import re
import signal
import stat
import subprocess
import tempfile
import unittest

from harness import BRIDGE, TOKEN, UPGRADED, BridgeCase
from sandbox.world import sha
from test_delivery import DeliveryCase

PARTITION = sha(UPGRADED["url"] + "\0\0")  # no space or device in the configuration


def tree(root):
    """Every name under `root` (links not followed) with its kind and mode."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            out[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
    return out


def flushed(trace):
    """The paths strace -y saw flushed with fsync, in order."""
    with open(trace) as f:
        return re.findall(r"fsync\(\d+<([^>]*)>\)\s+=\s+0", f.read())


class OwnFolders(BridgeCase):
    def test_links_and_open_folders_are_refused_before_anything_is_written(self):
        def link(path, target):
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            os.symlink(target, path)

        def open_to_all(path, _):
            os.makedirs(path, mode=0o700)
            os.chmod(path, 0o777)

        cases = [
            (".state.batches", link, "is a symbolic link"),
            (".state.history/" + PARTITION, link, "is a symbolic link"),
            (".state.history", open_to_all, "can be written by group or others (mode 0777)"),
            (".state.domain-feed/" + PARTITION, open_to_all,
             "can be written by group or others (mode 0777)"),
            # A dangling link: following it would create the file it names.
            (".lock", lambda path, target: os.symlink(target + "/lock", path),
             "is a symbolic link"),
        ]
        for suffix, make, why in cases:
            for command in (["run"], ["resolve", "-task", "t1", "-action", "ack"]):
                with self.subTest(suffix, command=command[0]):
                    home = tempfile.mkdtemp(dir=self.home)
                    self.config = os.path.join(home, "bridge.json")
                    self.write_config()
                    elsewhere = os.path.join(home, "elsewhere")
                    os.mkdir(elsewhere, 0o700)
                    path = self.config + suffix
                    make(path, elsewhere)
                    before = tree(home)
                    self.assertEqual(self.bridge(*command, timeout=10),
                                     (1, "", "private_path_unsafe: %s %s\n" % (path, why)))
                    self.assertEqual(tree(home), before)

    def test_the_folders_bridge_made_are_accepted(self):
        # What a publish creates (mode 0700) passes; the configuration's own folder is the
        # user's and may be open to the group.
        os.chmod(self.home, 0o770)
        self.write_config()
        os.makedirs(self.config + ".state.history/" + PARTITION, mode=0o700)
        os.makedirs(self.config + ".state.reply-manifests", mode=0o755)
        _, _, err = self.bridge("resolve", "-task", "t1", "-action", "ack")
        self.assertNotIn("private_path_unsafe", err)
        self.assertTrue(os.path.isfile(self.config + ".lock"))


def traceable(env):
    """The environment for a bridge run under strace: a sanitizer build's leak check cannot work
    under ptrace and would end the run with an error of its own."""
    env = dict(env)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in env:
            env[name] += ":detect_leaks=0"
    return env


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
            input=TOKEN + "\n", capture_output=True, text=True, env=traceable(self.env),
            timeout=30)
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
        self.world.env = traceable(self.world.env)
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
