"""`bridge check-session <session> <agent>` against the OpenClaw command-line simulator."""

import fcntl
import os
import signal
import sys
import time

from harness import UPGRADED, BridgeCase
from sim import openclaw_sim as oc

SIM = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim",
                   "openclaw_sim.py")

MINE = {"sessionId": "session-1", "key": "agent:main:session-1", "agentId": "main"}


class CheckSessionTest(BridgeCase):
    def setUp(self):
        super().setUp()
        # The simulator behind a launcher that uses this interpreter directly.
        self.openclaw = os.path.join(self.home, "openclaw")
        with open(self.openclaw, "w") as f:
            f.write(f"#!/bin/sh\nexec '{sys.executable}' '{SIM}' \"$@\"\n")
        os.chmod(self.openclaw, 0o700)
        self.script = os.path.join(self.home, "openclaw.json")
        self.record = os.path.join(self.home, "openclaw.jsonl")
        self.env["OPENCLAW_SIM_SCRIPT"] = self.script
        self.env["OPENCLAW_SIM_RECORD"] = self.record
        config = dict(UPGRADED)
        config["openclaw_bin"] = self.openclaw
        self.write_config(config)

    def commands(self):
        return [r["command"] for r in oc.read_records(self.record) if "command" in r]

    def test_session_found_prints_nothing(self):
        # The token comes from the environment; it must not reach OpenClaw.
        config = dict(UPGRADED, openclaw_bin=self.openclaw, token="", token_env="PIVREX_API_KEY")
        self.write_config(config)
        self.env["PIVREX_API_KEY"] = "k" * 40
        oc.write_script(self.script, {"sessions.list": {"sessions": [MINE]}})
        self.assertEqual(self.bridge("check-session", "session-1", "main"), (0, "", ""))
        records = oc.read_records(self.record)
        self.assertEqual(self.commands(), ["help", "sessions.list"])
        for record in records:
            self.assertNotIn("violation", record)
            self.assertNotIn("PIVREX_API_KEY", record["env_keys"])
            self.assertIn("PATH", record["env_keys"])

    def test_failures_print_the_code(self):
        cases = [
            ("owner differs", {"sessions.list": {"sessions": [MINE]}}, "reviewer",
             "openclaw_session_owner_mismatch"),
            ("no such session", {"sessions.list": {"sessions": []}}, "main",
             "original_session_not_found"),
            ("two sessions", {"sessions.list": {"sessions": [MINE, MINE]}}, "main",
             "original_session_ambiguous"),
            ("list incomplete", {"sessions.list": {"sessions": [MINE],
                                                   "extra": {"hasMore": True}}}, "main",
             "openclaw_session_list_incomplete"),
            ("command line too old", {"help": {"omit": ["expect-final"]}}, "main",
             "openclaw_gateway_cli_unsupported"),
            ("session list fails", {"sessions.list": {"exit_code": 1}}, "main",
             "openclaw_gateway_session_check_failed"),
        ]
        for name, script, agent, code in cases:
            with self.subTest(name):
                oc.write_script(self.script, script)
                self.assertEqual(self.bridge("check-session", "session-1", agent),
                                 (1, "", code + "\n"))

    def test_missing_openclaw(self):
        self.write_config(dict(UPGRADED, openclaw_bin=os.path.join(self.home, "missing")))
        self.assertEqual(self.bridge("check-session", "session-1", "main"),
                         (1, "", "openclaw_gateway_cli_unsupported\n"))

    def test_runs_beside_a_running_bridge(self):
        # check-session does not take the configuration's lock.
        oc.write_script(self.script, {"sessions.list": {"sessions": [MINE]}})
        with open(self.config + ".lock", "a+") as lock:
            os.chmod(self.config + ".lock", 0o600)
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assertEqual(self.bridge("check-session", "session-1", "main"), (0, "", ""))

    def test_sigterm_ends_the_check_and_its_processes(self):
        oc.write_script(self.script, {"sessions.list": {
            "hang": "before", "hang_max_s": 120, "grandchild": {"hold_ms": 120000}}})
        process = self.start("check-session", "session-1", "main")
        self.wait_until(lambda: "sessions.list" in self.commands() and any(
            r.get("event") == "grandchild" for r in oc.read_records(self.record)),
            timeout=20, what="the session list call")
        status, out, err = self.stop(process)
        self.assertEqual((status, out, err), (1, "", "openclaw_gateway_session_check_failed\n"))
        pids = [r["pid"] for r in oc.read_records(self.record) if r.get("event") == "grandchild"]
        pids += [r["pid"] for r in oc.read_records(self.record) if "command" in r]
        for pid in pids:
            self.assertTrue(gone(pid), f"process {pid} survived")


def gone(pid, timeout=5):
    """True once the process no longer runs (or is a zombie awaiting its parent)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except (OSError, IndexError):
            pass
        time.sleep(0.05)
    return False


if __name__ == "__main__":
    import unittest
    unittest.main()
