"""`bridge run` with the website review worker: feedback items become jobs in the desktop
client's review database, are delivered into the agent's conversation, and their reports reach
the service simulator."""

import json
import os
import signal
import sqlite3
import unittest

from test_delivery import DeliveryCase
from sandbox.world import INSTANCE, SESSION
from sim.review_store import ReviewStore, item, job_ref

PENDING = "/api/collaboration/v1/device/pending"
ITEM = "a" * 48
OTHER = "b" * 48
THIRD = "c" * 48


class WebsiteReview(DeliveryCase):
    def setUp(self):
        super().setUp()
        self.reviews = ReviewStore(self.world.state + ".reviews-" + self.world.partition +
                                   ".sqlite")
        context = {"runtime": "claude-code", "instanceId": INSTANCE, "profile": "",
                   "conversationRef": SESSION, "sessionRef": SESSION, "host": "desktop"}
        self.target = ReviewStore.target(SESSION, INSTANCE, work_context=context)

    def base(self, round_id, feedback):
        return "/api/collaboration/v1/spaces/%s/feedback/%s/" % (round_id, feedback)

    def results(self, round_id, feedback):
        return [r["json"] for r in self.service.requests(path=self.base(round_id, feedback) +
                                                         "result")]

    def test_item_becomes_a_delivered_and_reported_job(self):
        self.reviews.create()
        self.reviews.add_round("round-1", self.target, active=2)
        # A job the previous run left running: its outcome cannot be known.
        interrupted = job_ref("round-1", OTHER)
        self.reviews.add_job(interrupted, "round-1", OTHER, "running", "{}")
        self.service.set_pending({"items": [item(ITEM, "round-1")], "closed": [], "missing": [],
                                  "active": ["round-1"]})
        process, lines = self.run_bridge()
        lines.wait("browser-review", "intake_changed")
        ref = job_ref("round-1", ITEM)
        self.wait_until(lambda: len(self.results("round-1", ITEM)) == 2, what="two results")
        self.assertEqual(self.results("round-1", ITEM)[1],
                         {"revision": 1, "sequence": 2, "stage": "delivered",
                          "status": "processing", "summary":
                          "Delivered to the original conversation. Awaiting a verified result."})
        self.assertEqual(self.reviews.rows("SELECT phase FROM jobs WHERE ref=?", (ref,)),
                         [("waiting",)])
        executed = self.helper_calls("execute")
        self.assertEqual(len(executed), 1)
        self.assertEqual(executed[0]["input"]["id"], ref)
        self.assertIn('"description":"Make the header darker"',
                      executed[0]["input"]["message"])
        self.assertEqual(self.reviews.rows("SELECT phase FROM jobs WHERE ref=?", (interrupted,)),
                         [("unknown",)])
        self.assertEqual(self.results("round-1", OTHER)[0]["status"], "blocked")
        self.assertEqual(self.reviews.rows("SELECT active FROM rounds"), [(1,)])
        # A drain ends the worker with the rest of `run`.
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def stop_during_job(self, stop):
        """Starts `run` on one new item whose execution takes four seconds, stops the run
        cleanly while it executes, and checks that the job finished, was recorded and reported
        before `run` ended."""
        self.reviews.create()
        self.reviews.add_round("round-1", self.target, active=2)
        self.service.set_pending({"items": [item(ITEM, "round-1")], "closed": [], "missing": [],
                                  "active": ["round-1"]})
        self.helper_script({"execute": {"delay_ms": 4000}})
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.helper_calls("execute"), timeout=20,
                        what="the job's execution")
        stop(process)
        self.assertEqual(process.wait(timeout=30), 0)
        lines.join()
        ref = job_ref("round-1", ITEM)
        self.assertEqual(self.reviews.rows("SELECT phase FROM jobs WHERE ref=?", (ref,)),
                         [("waiting",)])
        self.assertEqual([(r["sequence"], r.get("stage")) for r in self.results("round-1", ITEM)],
                         [(1, None), (2, "delivered")])

    def test_a_drain_lets_the_job_being_executed_finish_and_report(self):
        self.stop_during_job(lambda process: process.send_signal(signal.SIGUSR1))

    def test_maintenance_of_the_main_record_lets_the_job_finish_and_report(self):
        # The push worker works on the main record: its ticket, answered with maintenance while
        # the job runs, ends the review loop.
        self.values["push_enabled"] = True
        self.service.script("/api/v1/push-ticket",
                            [{"status": 503, "body": {"error": "service_maintenance"},
                              "delay_ms": 1500}], method="POST")
        self.stop_during_job(lambda process: None)

    def test_review_wake_on_descriptor_three_runs_a_pass(self):
        self.reviews.create()
        self.reviews.add_round("round-1", self.target)
        process, lines = self.run_with_channel()
        self.service.wait_for(path=PENDING)
        before = len(self.service.requests(path=PENDING))
        self.service.set_pending({"items": [item(ITEM, "round-1")], "closed": [], "missing": [],
                                  "active": []})
        # A review wake gets no reply.
        self.channel.sendall(b'{"request":"w","task":"browser-review","action":"review-wake"}\n')
        self.service.wait_for(path=PENDING, count=before + 1)
        self.wait_until(lambda: len(self.results("round-1", ITEM)) == 2, what="the report")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_the_desktop_client_can_leave_wal_mode_while_run_idles(self):
        self.reviews.create()
        self.reviews.execute("PRAGMA journal_mode=WAL")
        self.reviews.add_round("round-1", self.target)
        process, lines = self.run_with_channel()
        self.service.wait_for(path=PENDING)
        # Between passes the bridge holds nothing open on the database, so the desktop client's
        # switch back to a rollback journal (which needs the file to itself, and is refused at
        # once while another connection has it open) goes through once the pass is over.
        def leave_wal():
            db = sqlite3.connect(self.reviews.path, isolation_level=None)
            try:
                return db.execute("PRAGMA journal_mode=DELETE").fetchone() == ("delete",)
            except sqlite3.OperationalError as err:
                if "database is locked" not in str(err):
                    raise
                return False
            finally:
                db.close()
        self.wait_until(leave_wal, what="the switch to journal mode DELETE")
        # The next pass opens the database as it now is and stores and runs a new item.
        before = len(self.service.requests(path=PENDING))
        self.service.set_pending({"items": [item(ITEM, "round-1")], "closed": [], "missing": [],
                                  "active": []})
        self.channel.sendall(b'{"request":"w","task":"browser-review","action":"review-wake"}\n')
        self.service.wait_for(path=PENDING, count=before + 1)
        self.wait_until(lambda: len(self.results("round-1", ITEM)) == 2, what="the report")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)
        self.assertEqual(self.reviews.rows("PRAGMA journal_mode"), [("delete",)])

    def test_loose_or_linked_database_is_refused(self):
        self.reviews.create(mode=0o644)
        process, lines = self.run_bridge()
        lines.wait("browser-review", "needs_attention", error="review_storage_permissions")
        self.finish(process, lines)

        os.chmod(self.reviews.path, 0o600)
        real = self.reviews.path + ".real"
        os.rename(self.reviews.path, real)
        os.symlink(real, self.reviews.path)
        process, lines = self.run_bridge()
        lines.wait("browser-review", "needs_attention", error="review_storage_permissions")
        self.finish(process, lines)
        self.assertEqual(self.service.requests(path=PENDING), [])

    def test_unsafe_ids_and_bad_reports_fail_only_their_job(self):
        self.reviews.create()
        self.reviews.execute("PRAGMA user_version=1")
        self.reviews.add_round("round-1", self.target, active=-1)
        self.reviews.add_round("a?b", self.target, active=-1)
        unsafe = job_ref("a?b", ITEM)
        self.reviews.add_job(unsafe, "a?b", ITEM, "received", json.dumps(item(ITEM, "a?b")))
        bad = job_ref("round-1", OTHER)
        self.reviews.add_job(bad, "round-1", OTHER, "waiting", "{}")
        self.reviews.execute("INSERT INTO reports(ref, sequence, payload) VALUES (?, 2, '\"x\"')",
                             (bad,))
        good = job_ref("round-1", ITEM)
        self.reviews.add_job(good, "round-1", ITEM, "received", json.dumps(item(ITEM, "round-1")))
        process, lines = self.run_bridge()
        lines.wait("browser-review", "needs_attention")
        self.wait_until(lambda: len(self.results("round-1", ITEM)) == 2, what="the good job")
        self.finish(process, lines)
        self.assertEqual(self.reviews.rows("SELECT phase FROM jobs WHERE ref=?", (unsafe,)),
                         [("received",)])
        self.assertEqual(self.reviews.rows("SELECT sent FROM reports WHERE ref=?", (bad,)),
                         [(0,)])
        paths = {r["path"] for r in self.service.requests()}
        self.assertFalse(any("a?b" in p or p.startswith("/api/collaboration/v1/spaces/a")
                             for p in paths))
        self.assertEqual(self.results("round-1", OTHER), [])

    def run_passes(self, done, what):
        """`run --desktop-control` until `done` holds, then two more passes woken over
        descriptor 3 (the second one's request shows the first ended); the run's lines."""
        process, lines = self.run_with_channel()
        self.wait_until(done, timeout=20, what=what)
        for _ in range(2):
            before = len(self.service.requests(path=PENDING))
            self.channel.sendall(
                b'{"request":"w","task":"browser-review","action":"review-wake"}\n')
            self.service.wait_for(path=PENDING, count=before + 1)
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)
        return lines

    def assert_skipped(self, lines, expected):
        """The review worker's needs_attention lines are exactly one per skipped entry, each
        naming the code and the entry's row in the review database (no pass failure besides)."""
        told = sorted(tuple(line["error"].split(": ")[:2])
                      for line in lines.matching("browser-review", "needs_attention"))
        self.assertEqual(told, sorted((code, "%s#%s" % (self.reviews.path, row))
                                      for code, row in expected))

    def assert_untouched(self, round_id, feedback, rows):
        """Nothing was sent for the job and its rows are as the test stored them."""
        paths = [r["path"] for r in self.service.requests()]
        self.assertNotIn(self.base(round_id, feedback) + "received", paths)
        self.assertNotIn(self.base(round_id, feedback) + "result", paths)
        ref = job_ref(round_id, feedback)
        self.assertEqual(self.reviews.rows("SELECT phase, body FROM jobs WHERE ref=?", (ref,)) +
                         self.reviews.rows("SELECT sequence, payload, sent FROM reports "
                                           "WHERE ref=? ORDER BY sequence", (ref,)), rows)

    def assert_good_job_ran(self):
        self.assertEqual([r["sequence"] for r in self.results("round-1", ITEM)], [1, 2])
        self.assertEqual(self.reviews.rows("SELECT phase FROM jobs WHERE ref=?",
                                           (job_ref("round-1", ITEM),)), [("waiting",)])
        self.assertEqual([c["input"]["id"] for c in self.helper_calls("execute")],
                         [job_ref("round-1", ITEM)])

    def test_a_round_whose_target_is_not_json_holds_only_its_jobs(self):
        self.reviews.create()
        self.reviews.add_round("round-0", "not json")
        self.reviews.add_round("round-1", self.target)
        held = json.dumps(item(OTHER, "round-0"))
        self.reviews.add_job(job_ref("round-0", OTHER), "round-0", OTHER, "received", held)
        self.reviews.add_job(job_ref("round-1", ITEM), "round-1", ITEM, "received",
                             json.dumps(item(ITEM, "round-1")))
        lines = self.run_passes(lambda: len(self.results("round-1", ITEM)) == 2, "the good job")
        self.assert_good_job_ran()
        self.assert_skipped(lines, [("invalid_review_target", "rounds/round-0")])
        self.assert_untouched("round-0", OTHER, [("received", held)])
        self.assertEqual(self.reviews.rows("SELECT id, active, target FROM rounds ORDER BY id"),
                         [("round-0", 1, "not json"), ("round-1", 1, self.target)])

    def test_a_job_whose_body_does_not_decode_is_neither_acknowledged_nor_finished(self):
        self.reviews.create()
        self.reviews.add_round("round-1", self.target)
        # One not yet acknowledged, one acknowledged by an earlier run; a good job behind them.
        poison = [(OTHER, "received", "not json"), (THIRD, "ready", '{"id": 5}')]
        for feedback, phase, body in poison:
            self.reviews.add_job(job_ref("round-1", feedback), "round-1", feedback, phase, body)
        self.reviews.add_job(job_ref("round-1", ITEM), "round-1", ITEM, "received",
                             json.dumps(item(ITEM, "round-1")))
        lines = self.run_passes(lambda: len(self.results("round-1", ITEM)) == 2, "the good job")
        self.assert_good_job_ran()
        self.assert_skipped(lines, [("invalid_review_job", "jobs/" + job_ref("round-1", f))
                                    for f, _, _ in poison])
        for feedback, phase, body in poison:
            self.assert_untouched("round-1", feedback, [(phase, body)])

    def test_a_report_that_cannot_be_sent_holds_only_its_job_reports(self):
        self.reviews.create()
        self.reviews.add_round("round-1", self.target)
        bad, good = job_ref("round-1", OTHER), job_ref("round-1", ITEM)
        for ref, feedback in ((bad, OTHER), (good, ITEM)):
            self.reviews.add_job(ref, "round-1", feedback, "waiting", "{}")
        stored = [(bad, 2, "not json"), (bad, 3, '{"status":"completed","summary":"Done."}'),
                  (good, 2, '{"status":"completed","summary":"Done."}')]
        for row in stored:
            self.reviews.execute("INSERT INTO reports(ref, sequence, payload) VALUES (?, ?, ?)",
                                 row)
        lines = self.run_passes(lambda: self.results("round-1", ITEM), "the good report")
        self.assertEqual(self.results("round-1", ITEM),
                         [{"revision": 1, "sequence": 2, "status": "completed",
                           "summary": "Done."}])
        self.assertEqual(self.reviews.rows("SELECT sent FROM reports WHERE ref=?", (good,)),
                         [(1,)])
        self.assert_skipped(lines, [("review_report_invalid", "reports/%s/2" % bad)])
        # The job's later report waits behind it, unsent.
        self.assert_untouched("round-1", OTHER, [("waiting", "{}")] +
                              [(seq, payload, 0) for _, seq, payload in stored[:2]])


if __name__ == "__main__":
    unittest.main()
