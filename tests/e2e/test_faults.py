"""Faults injected into `bridge run`: its file writes failing (through the test-only fault
library, loaded with LD_PRELOAD), the service answering badly, and the push channel closing.

Each case checks what the rules give: the code the bridge reports, the old file left intact,
nothing acknowledged that was not stored, and `run` going on (the handoff is delivered once the
fault has passed) or stopping."""

import json
import os
import shutil
import signal
import tempfile
import time
import unittest

from sandbox.lines import StderrLines
from sandbox.world import CLAIM, RECEIVED, Sandbox, note, write_private
from sim import openclaw_sim as oc

FAULTS_LIB = os.environ.get("FAULTS_LIB", "")
TEMPORARY_SUFFIX = ".tmp"


class FaultCase(unittest.TestCase):
    """A fresh sandbox per case (`self.world`), a bridge run in it and its progress lines."""

    def start_world(self, push=False):
        self.root = tempfile.mkdtemp(prefix="bridge-faults-")
        self.world = Sandbox(self.root, push=push).start()
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(self.world.stop)
        return self.world

    def start_run(self, faults=None):
        env = dict(self.world.env)
        if faults:
            self.fault_log = os.path.join(self.root, "faults.log")
            env.update(faults, LD_PRELOAD=FAULTS_LIB, FAULTS_LOG=self.fault_log)
        self.world.write_config()
        self.world.env, saved = env, self.world.env
        try:
            process, lines = self.world.start_bridge("run")
        finally:
            self.world.env = saved
        return process, lines

    def injected(self):
        try:
            with open(self.fault_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_until(self, predicate, what, timeout=30, process=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            if process is not None and process.poll() is not None:
                self.fail("run ended (%d) while waiting for %s" % (process.returncode, what))
            time.sleep(0.05)
        self.fail("timed out waiting for " + what)

    def deliveries(self, task_id):
        return [c for c in self.world.helper_calls("execute") if c["input"]["id"] == task_id]

    def acknowledged(self):
        return self.world.service.state()["received_ids"]

    def acknowledged_after_first_claim(self):
        """The acknowledgements sent before a second claim request: those the first claim's
        answer led to."""
        claims = self.world.service.requests(path=CLAIM, method="POST")
        second = claims[1]["seq"] if len(claims) > 1 else float("inf")
        return [r["json"] for r in self.world.service.requests(path=RECEIVED, method="POST")
                if r["seq"] < second]

    def assert_acknowledged_were_stored(self):
        held = self.world.store()["tasks"]
        for task_id in self.acknowledged():
            self.assertIn(task_id, held, "acknowledged but not stored")

    def temporaries(self):
        return [os.path.join(top, name) for top, _, names in os.walk(self.root)
                for name in names if name.startswith("bridge.json") and
                name.endswith(TEMPORARY_SUFFIX)]

    def drain(self, process, lines):
        process.send_signal(signal.SIGUSR1)
        process.wait(timeout=30)
        lines.join()
        return process.returncode


@unittest.skipUnless(FAULTS_LIB, "FAULTS_LIB names the fault library")
class FileFaults(FaultCase):
    """One handoff for a hermes conversation; a write of one of the bridge's files fails once."""

    CASES = [
        # name, faults (STATE_FILE: the state file exists before the run), (module, status,
        # error) of the line the fault gives, whether the handoff is acknowledged when that
        # line is written (None: either), whether the service must offer it again (nothing of
        # it was kept).
        ("batch store enqueue: rename ENOSPC",
         {"FAULTS_OP": "rename", "FAULTS_PATH": "/state.json$", "FAULTS_ERRNO": "ENOSPC"},
         ("review-inbox", "needs_attention", "no space left on device"), False, True),
        ("received history: write EIO",
         {"FAULTS_OP": "write", "FAULTS_PATH": ".state.history/"},
         ("review-inbox", "needs_attention", "local_history_write_failed"), False, True),
        # The first publish of the state file marks the members uncertain before delivery:
        # the runtime is not invoked, and the attempt is made again.
        ("state file before delivery: rename EIO",
         {"FAULTS_OP": "rename", "FAULTS_PATH": "bridge.json.state$"},
         ("hermes", "needs_attention", "input/output error"), True, False),
        # Once the state file exists, the same mark is a record of its journal.
        ("state journal before delivery: write EIO",
         {"FAULTS_OP": "write", "FAULTS_PATH": ".state.journal$", "STATE_FILE": "1"},
         ("hermes", "needs_attention", "input/output error"), True, False),
        ("data-domain feed: every fsync ENOSPC",
         {"FAULTS_OP": "fsync", "FAULTS_PATH": ".state.domain-feed/", "FAULTS_TIMES": "0",
          "FAULTS_ERRNO": "ENOSPC"},
         ("data-domains", "needs_attention", "domain_capture_pending"), None, False),
        ("notification journal: link EIO",
         {"FAULTS_OP": "link", "FAULTS_PATH": ".state.notices/"},
         ("notifications", "needs_attention", "notification_journal_write_failed"), None,
         False),
    ]

    def test_a_failed_write_keeps_the_old_file_and_acknowledges_nothing_unstored(self):
        for name, faults, (module, status, error), acked, offer_again in self.CASES:
            with self.subTest(name):
                world = self.start_world(push=True)
                world.write_notification_policy()
                faults = dict(faults)
                if faults.pop("STATE_FILE", None):
                    write_private(world.state, {"version": 1, "links": {}, "results": {}})
                task = world.handoff("t1", pr=1, runtime="hermes", message=note("plan"))
                world.queue(task)
                process, lines = self.start_run(faults)
                found = lines.wait(module, status, timeout=20)
                self.assertTrue(any(error in json.dumps(line).lower() for line in found),
                                found)
                if "FAULTS_TIMES" in faults:
                    self.assertTrue(self.injected())
                else:
                    self.assertEqual(len(self.injected()), 1, self.injected())
                if acked is not None:
                    self.assertEqual("t1" in self.acknowledged(), acked)
                self.assert_acknowledged_were_stored()
                self.assertEqual(self.temporaries(), [])
                if offer_again:
                    # Nothing of it was kept: the store file was never written.
                    self.assertFalse(os.path.exists(world.store_file))
                    world.queue(task)
                self.wait_until(lambda: world.settled("t1"), "t1 to be settled",
                                process=process)
                self.assertEqual(len(self.deliveries("t1")), 1)
                self.assertEqual(self.drain(process, lines), 0)
                self.assert_acknowledged_were_stored()
                if module == "notifications":
                    self.assertTrue(world.store()["tasks"]["t1"]["notice_projected"])
                    self.assertEqual(len(world.notification_events()), 1)


@unittest.skipUnless(FAULTS_LIB, "FAULTS_LIB names the fault library")
class JournalFaults(FaultCase):
    """A store that already holds a delivered handoff, so that the next handoff's enqueue is the
    first record of the batch store's journal; writing or flushing that record fails."""

    JOURNAL = "/state.journal$"
    CASES = [
        # name, faults, the error of the failed enqueue, whether the same run then delivers
        ("journal write ENOSPC",
         {"FAULTS_OP": "write", "FAULTS_PATH": JOURNAL, "FAULTS_ERRNO": "ENOSPC"},
         "no space left on device", True),
        ("journal fdatasync EIO",
         {"FAULTS_OP": "fsync", "FAULTS_PATH": JOURNAL},
         "input/output error", True),
        # The record cannot be cut away either: the store takes no more changes in this run,
        # and the next run reads what the journal holds.
        ("journal fdatasync EIO, and again while cutting the record away",
         {"FAULTS_OP": "fsync", "FAULTS_PATH": JOURNAL, "FAULTS_TIMES": "2"},
         "local_batch_journal_unknown", False),
    ]

    def test_a_failed_record_acknowledges_nothing_and_the_handoff_is_delivered_once(self):
        for name, faults, error, same_run in self.CASES:
            with self.subTest(name):
                world = self.start_world(push=True)
                world.queue(world.handoff("t0", pr=1, runtime="hermes", message=note("first")))
                process, lines = self.start_run()
                self.wait_until(lambda: world.settled("t0"), "t0 to be settled",
                                process=process)
                self.assertEqual(self.drain(process, lines), 0)

                task = world.handoff("t1", pr=2, runtime="hermes", message=note("plan"))
                world.queue(task)
                process, lines = self.start_run(faults)
                found = lines.wait("review-inbox", "needs_attention", timeout=20)
                self.assertTrue(any(error in json.dumps(line).lower() for line in found),
                                found)
                self.assertTrue(all(entry.endswith("/state.journal")
                                    for entry in self.injected()), self.injected())
                self.assertNotIn("t1", self.acknowledged())
                self.assert_acknowledged_were_stored()
                world.queue(task)  # the service offers it again
                if not same_run:
                    # Every later change is refused with the same code, so the handoff waits:
                    # offered, claimed, never acknowledged.
                    self.wait_until(lambda: sum(
                        error in json.dumps(line) for line in
                        lines.matching("review-inbox", "needs_attention")) >= 2,
                        "the second refusal", process=process)
                    self.assertNotIn("t1", self.acknowledged())
                    self.assertEqual(self.deliveries("t1"), [])
                    process.send_signal(signal.SIGUSR1)
                    process.wait(timeout=30)
                    lines.join()
                    self.assertEqual(self.temporaries(), [])
                    process, lines = self.start_run()
                    world.queue(task)
                self.wait_until(lambda: world.settled("t1"), "t1 to be settled",
                                process=process)
                self.assertEqual(len(self.deliveries("t1")), 1)
                self.assertEqual(len(self.deliveries("t0")), 1)
                self.assertEqual(self.drain(process, lines), 0)
                self.assert_acknowledged_were_stored()
                with open(world.store_file) as f:
                    self.assertEqual(sorted(json.load(f)["tasks"]), ["t0", "t1"])


class ServiceFaults(FaultCase):
    """The claim answered badly twice; a second handoff then wakes the next pass."""

    CASES = [
        ("5xx", {"status": 500}, "server_http_500"),
        # A 5xx whose body names the service's own code reports that code.
        ("5xx with a code", {"status": 502, "body": {"error": "core_unavailable"}},
         "core_unavailable"),
        ("garbage", {"text": "<html>not json"}, "service_response_invalid"),
        ("cut-off JSON", {"malformed": True}, "service_response_invalid"),
        ("oversize", {"size": 8 * 1024 * 1024 + 64, "body": {"items": []}},
         "response_too_large"),
        ("dropped", {"drop": True}, "service_connection_failed"),
        ("time-out", {"delay_ms": 9000}, "service_timeout"),
    ]

    def test_a_bad_claim_answer_is_reported_and_retried(self):
        for name, answer, code in self.CASES:
            with self.subTest(name):
                world = self.start_world(push=True)
                world.service.script(CLAIM, [answer], method="POST", times=1)
                world.queue(world.handoff("t1", pr=1, runtime="hermes", message=note("a")))
                process, lines = self.start_run()
                lines.wait("review-inbox", "needs_attention", error=code, timeout=20)
                # A push wake may already have started the next pass; only the failed claim
                # must have handed nothing out.
                self.assertEqual(self.acknowledged_after_first_claim(), [])
                world.queue(world.handoff("t2", pr=2, runtime="hermes", message=note("b")))
                # The failed claim handed nothing out: both come with the next claim.
                self.wait_until(lambda: world.settled("t1") and world.settled("t2"),
                                "both to be settled", process=process)
                self.assertEqual([len(self.deliveries(t)) for t in ("t1", "t2")], [1, 1])
                self.assertEqual(self.drain(process, lines), 0)
                self.assert_acknowledged_were_stored()

    def test_a_slow_answer_within_the_time_limit_is_taken(self):
        world = self.start_world()
        task = dict(world.handoff("t1", pr=1, runtime="hermes", message=note("a")),
                    lease_token="lease-t1", lease_until=int(time.time()) + 600)
        world.service.script(CLAIM, [{"delay_ms": 2500, "body": {"items": [task]}}],
                             method="POST", times=1)
        process, lines = self.start_run()
        self.wait_until(lambda: world.settled("t1"), "t1 to be settled", process=process)
        self.assertEqual(lines.matching("review-inbox", "needs_attention"), [])
        self.assertEqual(self.drain(process, lines), 0)


class PushFaults(FaultCase):
    """The push channel closing with each status, or dropped without a close frame."""

    CASES = [
        # close status (None: dropped), error, retried when push is required
        (1000, "push_closed_1000", True),
        (1001, "push_closed_1001", True),
        (1011, "push_closed_1011", True),
        (1012, "push_closed_1012", True),
        (1013, "push_closed_1013", True),
        (1014, "push_closed_1014", True),
        (1008, "push_closed_1008", False),
        (1003, "push_closed_1003", False),
        (4000, "push_closed_4000", False),
        (2000, "push_closed_2000", False),
        (None, "push_disconnected", True),
    ]

    @staticmethod
    def settled_count(count, quiet=1.0, timeout=10.0):
        """The value of `count()` once it has not changed for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        value, since = count(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = count()
            if now != value:
                value, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
        return value

    def test_each_close_is_retried_or_blocks_as_the_rules_say(self):
        for status, code, retried in self.CASES:
            for required in (False, True):
                with self.subTest(status=status, required=required):
                    world = self.start_world(push=True)
                    world.values["push_required"] = required
                    process, lines = self.start_run()
                    lines.wait("push", "connected", timeout=20)
                    peer = world.push.wait_peer(0)
                    if status is None:
                        peer.drop()
                    else:
                        peer.close(status)
                    if required and not retried:
                        lines.wait("push", "blocked", error=code, timeout=20)
                        # Blocked for good: no second connection, and no claims. A claim the
                        # connection's first wake started may still reach the service after the
                        # block: count once none has arrived for a second.
                        claims = self.settled_count(lambda: len(world.service.requests(path=CLAIM)))
                        world.queue(world.handoff("t1", pr=1, message=note("a")))
                        time.sleep(1.5)
                        self.assertEqual(len(world.service.requests(path=CLAIM)), claims)
                        self.assertEqual(len(lines.matching("push", "connected")), 1)
                    else:
                        retry = lines.wait("push", "reconnecting", error=code, timeout=20)[0]
                        self.assertEqual(retry["retry_attempt"], 1)
                        lines.wait("push", "connected", count=2, timeout=20)
                    self.assertEqual(self.drain(process, lines), 0)


if __name__ == "__main__":
    unittest.main()
