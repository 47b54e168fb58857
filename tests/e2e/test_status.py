"""`bridge status` on files written by a real `run` in the sandbox: what it reports, its exit
status, and that it neither takes the lock nor writes, so a `run` active or starting beside it is
not disturbed."""

import json
import os
import shlex
import signal
import subprocess
import time
import unittest

from harness import BRIDGE, TOKEN
from sandbox.world import JOURNAL_HEADER, read_journal, review_comment, sha, write_private
from test_delivery import DeliveryCase

UNKNOWN = "execution_outcome_unknown"


def tree(config):
    """Every regular file the bridge keeps beside `config`, with its bytes and modification
    time."""
    out = {}
    for folder, _, names in os.walk(os.path.dirname(config)):
        for name in names:
            path = os.path.join(folder, name)
            if not path.startswith(config) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                out[path] = (f.read(), os.stat(path).st_mtime_ns)
    return out


class Status(DeliveryCase):
    def status(self, *args):
        return self.bridge("status", *args)

    def status_json(self):
        code, out, err = self.status("-json")
        self.assertEqual(out.count("\n"), 1, out)
        return code, json.loads(out), err

    def shell(self, line, env=None):
        """Runs a printed command line through the shell, with this build as `bridge`."""
        env = dict(env or self.env)
        env["PATH"] = os.path.dirname(os.path.abspath(BRIDGE)) + ":" + env.get("PATH", "")
        return subprocess.run(["sh", "-c", line], env=env, capture_output=True, text=True,
                              timeout=30)

    def wait_uncertain(self, task_id):
        self.wait_until(lambda: (self.batch_of(task_id) or {}).get("wait_reason") == UNKNOWN,
                        timeout=20, what=task_id + " to wait for the user")

    def test_nothing_held_after_a_run(self):
        self.helper_script({})
        self.service.add_tasks(self.handoff("a1", runtime="hermes"))
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("a1"), timeout=20, what="a1")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

        code, out, err = self.status()
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines()[:2], ["bridge: stopped", "waiting for you: nothing"])
        self.assertIn("outcomes: ack 1\n", out)
        self.assertIn("tasks: 1 held, 1 finished\n", out)
        code, report, _ = self.status_json()
        self.assertEqual(code, 0)
        self.assertEqual((report["waits_for_user"], report["running"], report["waiting_outcomes"],
                          report["held_batches"], report["problems"]),
                         (False, {"state": "stopped"}, [], [], []))
        self.assertEqual(report["counts"]["batches"], {"done": 1})

    def test_uncertain_batch_while_run_holds_the_lock_then_settled(self):
        # Two review comments on one pull request make one batch; its delivery fails after it
        # may have delivered, and a later handoff on the same pull request is held behind it.
        self.helper_script({"execute": [{"exit_code": 1}, {}]})
        self.service.add_tasks(
            self.handoff("a1", runtime="hermes", message=review_comment(11, "first")),
            self.handoff("a2", runtime="hermes", message=review_comment(12, "second")),
            self.handoff("a3", runtime="hermes"))
        process, lines = self.run_bridge()
        self.wait_uncertain("a1")
        batch = self.batch_of("a1")
        self.assertEqual(batch["members"], ["a1", "a2"])
        self.wait_until(lambda: (self.batch_of("a3") or {}).get("wait_reason")
                        == "previous_batch_needs_review", timeout=20, what="a3 to be held")

        before = tree(self.config)
        code, out, err = self.status()
        self.assertEqual((code, err), (3, ""), out)
        lines_out = out.splitlines()
        self.assertEqual(lines_out[0], "bridge: running (pid %d)" % process.pid)
        self.assertEqual(lines_out[1], "waiting for you: 2 outcome(s)")
        config = shlex.quote(self.config)
        for task in ("a1", "a2"):
            self.assertIn("  task %s  batch %s  target " % (task, batch["id"]), out)
            for action in ("ack", "fail"):
                self.assertIn("%s -config %s resolve -task %s -action %s\n"
                              % (shlex.quote(os.path.realpath(BRIDGE)), config, task, action),
                              out)
        held = self.batch_of("a3")
        self.assertIn("  running  %s  2 task(s)  reason %s" % (batch["id"], UNKNOWN), out)
        self.assertIn("  waiting  %s  1 task(s)  reason previous_batch_needs_review  deadline "
                      % held["id"], out)
        self.assertLess(out.index(batch["id"] + "  2 task(s)"), out.index(held["id"]))

        code, report, _ = self.status_json()
        self.assertEqual(code, 3)
        self.assertTrue(report["waits_for_user"])
        self.assertEqual(report["running"], {"state": "running", "pid": process.pid})
        self.assertEqual([(w["task_id"], w["batch_id"]) for w in report["waiting_outcomes"]],
                         [("a1", batch["id"]), ("a2", batch["id"])])
        self.assertEqual([(h["batch_id"], h["phase"]) for h in report["held_batches"]],
                         [(batch["id"], "running"), (held["id"], "waiting")])
        # Nothing was written or taken: the files are as they were, and the run goes on holding
        # the lock.
        self.assertEqual(tree(self.config), before)
        self.assertIsNone(process.poll())
        self.assertIn("bridge: running (pid %d)" % process.pid, self.status()[1])
        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)
        self.assertEqual(lines.text(), ["context canceled"])

        # Stopped: still waiting. The printed command line settles the whole batch.
        code, out, _ = self.status()
        self.assertEqual(code, 3)
        self.assertEqual(out.splitlines()[0], "bridge: stopped")
        ack = [line.strip()[len("ack:  "):] for line in out.splitlines()
               if line.strip().startswith("ack:  ") and "-task a2 " in line]
        self.assertEqual(len(ack), 1)
        done = self.shell(ack[0])
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(self.result("a1")["action"], "ack")
        code, out, _ = self.status()
        self.assertEqual(code, 0, out)
        self.assertIn("waiting for you: nothing\n", out)

    def test_a_run_starting_beside_status_starts_normally(self):
        self.helper_script({})
        self.service.add_tasks(self.handoff("a1", runtime="hermes"))
        # Reports run over and over while the bridge starts: each one sees the lock free or held,
        # and never makes the run find it taken. The configuration is in place before the first.
        self.world.write_config()
        reporters = [subprocess.Popen([BRIDGE, "-config", self.config, "status"], env=self.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                     for _ in range(3)]
        process, lines = self.run_bridge()
        reporters += [subprocess.Popen([BRIDGE, "-config", self.config, "status"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                      for _ in range(5)]
        for reporter in reporters:
            status = reporter.wait(timeout=30)
            complaint = reporter.stderr.read().decode()
            reporter.stderr.close()
            self.assertEqual(status, 0, complaint)
        self.wait_until(lambda: self.settled("a1"), timeout=20, what="a1")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_the_journal_is_replayed_and_one_broken_in_the_middle_is_reported(self):
        # A delivery whose outcome is unknown, then the run killed: that the batch runs and why
        # it waits is in the batch store's journal alone, not in its file.
        self.helper_script({"execute": [{"exit_code": 1}]})
        self.service.add_tasks(
            self.handoff("a1", runtime="hermes", message=review_comment(11, "first")))
        process, lines = self.run_bridge()
        self.wait_uncertain("a1")
        process.kill()
        process.wait(timeout=20)
        lines.join()
        batch = self.batch_of("a1")
        with open(self.store_file) as f:
            written = json.load(f)["batches"][batch["id"]]
        self.assertNotEqual((written["phase"], written.get("wait_reason")), ("running", UNKNOWN))
        journal = self.store_file[:-len(".json")] + ".journal"
        self.assertGreaterEqual(len(read_journal(journal)), 2)

        before = tree(self.config)
        code, out, _ = self.status()
        self.assertEqual(code, 3, out)
        self.assertIn("  task a1  batch %s  target " % batch["id"], out)
        self.assertIn("  running  %s  1 task(s)  reason %s" % (batch["id"], UNKNOWN), out)
        code, report, _ = self.status_json()
        self.assertEqual([(h["batch_id"], h["phase"], h["wait_reason"])
                          for h in report["held_batches"]], [(batch["id"], "running", UNKNOWN)])
        self.assertEqual(report["problems"], [])
        # Status neither folds nor cuts the journal.
        self.assertEqual(tree(self.config), before)

        # The first record damaged: what follows it cannot be trusted, so the store is reported
        # with the code the bridge refuses it with, and the state file's outcome still shows.
        with open(journal, "r+b") as f:
            f.seek(JOURNAL_HEADER.size + 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))
        code, out, _ = self.status()
        self.assertEqual(code, 3, out)
        self.assertIn("  task a1  batch -  target -", out)
        self.assertIn("problem: batches invalid_local_batch_state (", out)
        code, report, _ = self.status_json()
        self.assertEqual([(p["file"], p["code"]) for p in report["problems"]],
                         [("batches", "invalid_local_batch_state")])
        self.assertEqual([w["task_id"] for w in report["waiting_outcomes"]], ["a1"])

    def test_a_lost_or_broken_history_entry_of_a_settled_handoff_holds_nothing(self):
        """A user deletes the history file of a settled handoff, then overwrites another with
        garbage: every later handoff, of its scope or another, is still delivered."""
        self.service.add_tasks(self.handoff("a1", pr=1))
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("a1"), timeout=20, what="a1")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)
        self.complete_receipt(self.batch_of("a1")["id"])
        before = self.history("a1")
        history_file = os.path.join(self.history_dir, sha("a1") + ".json")
        os.unlink(history_file)

        self.service.add_tasks(self.handoff("a2", pr=1), self.handoff("b1", pr=2))
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("a2") and self.settled("b1"), timeout=25,
                        what="a2 and b1")
        # Written again from what the store still holds: all but the message.
        rebuilt = self.history("a1")
        self.assertEqual((rebuilt["batch_id"], rebuilt["result"]),
                         (before["batch_id"], before["result"]))
        self.assertEqual(rebuilt["payload"]["id"], "a1")
        self.assertEqual(rebuilt["payload"].get("message", ""), "")
        [told] = lines.matching("review-journal", "needs_attention")
        self.assertIn(history_file, told["error"])
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)
        code, out, _ = self.status()
        self.assertEqual(code, 0, out)
        self.assertNotIn("held batches", out)

        # A garbage entry cannot be written again without losing what the user may want from
        # it: it is gone around, named once, and shown by status until it is mended.
        self.complete_receipt(self.batch_of("a2")["id"])
        with open(history_file, "w") as f:
            f.write("{garbage")
        self.service.add_tasks(self.handoff("a3", pr=1))
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("a3"), timeout=25, what="a3")
        time.sleep(6)  # a later recovery pass goes around it again without a second line
        told = lines.matching("review-journal", "needs_attention")
        self.assertEqual([line["error"].split(": ")[:2] for line in told],
                         [["local_history_write_failed", history_file]])
        with open(history_file) as f:
            self.assertEqual(f.read(), "{garbage")
        code, report, _ = self.status_json()
        self.assertEqual(code, 0)
        self.assertEqual([(e["pass"], e["entry"], e["path"], e["code"])
                          for e in report["skipped_entries"]],
                         [("history", "a1", history_file, "local_history_write_failed")])
        code, out, _ = self.status()
        self.assertIn("skipped entries:\n  history  a1  local_history_write_failed", out)
        self.assertIn("    " + history_file + "\n", out)

        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

        # Deleted, it is written again at the next start and leaves the list.
        os.unlink(history_file)
        process, lines = self.run_bridge()
        self.wait_until(lambda: os.path.exists(history_file), what="the entry to be written")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)
        self.assertEqual(self.status_json()[1]["skipped_entries"], [])

    def test_broken_files_are_reported_beside_the_rest(self):
        self.world.write_config()
        write_private(self.state, {"version": 1, "links": {}, "results": {
            "t1": {"id": "t1", "lease_token": "lease-secret-t1", "action": "uncertain",
                   "updated": 1700000000, "confirmed": False}}})
        os.makedirs(os.path.dirname(self.store_file), mode=0o700)
        with open(self.store_file, "w") as f:
            f.write("{not json")
        os.chmod(self.store_file, 0o600)

        code, out, err = self.status()
        self.assertEqual((code, err), (3, ""), out)
        self.assertIn("  task t1  batch -  target -", out)
        self.assertRegex(out, r"problem: batches [a-z_]+ \(")
        code, report, _ = self.status_json()
        self.assertEqual(code, 3)
        self.assertEqual([p["file"] for p in report["problems"]], ["batches"])

        os.chmod(self.store_file, 0o644)
        self.assertEqual(self.status_json()[1]["problems"][0]["code"], "file_requires_mode_0600")

        write_private(self.state, {"version": 7})
        self.assertEqual([(p["file"], p["code"]) for p in self.status_json()[1]["problems"]],
                         [("state", "unsupported_data_version"),
                          ("batches", "file_requires_mode_0600")])

        # A configuration that does not validate prevents any report.
        with open(self.config, "w") as f:
            f.write("{}")
        code, out, err = self.status()
        self.assertEqual((code, out), (1, ""))
        self.assertNotEqual(err, "")

    def test_no_secret_and_no_body_in_the_output(self):
        self.world.write_config()
        body = "BODY-" + "x" * 200
        title = "A title that goes on " + "and on " * 20 + "TAIL-SECRET"
        key = "c" * 64
        target = {"locale": "en", "provider": "feishu", "id": "d" * 64, "key": "k",
                  "name": "Team chat", "kind": "webhook", "enabled": True}
        write_private(os.path.join(self.world.notices_dir, key + ".json"), {
            "version": 1, "key": key, "taskId": "t1", "handling": "agent", "title": title,
            "text": body, "deliveries": [{"target": target, "status": "uncertain",
                                          "error": "feishu_delivery_outcome_unknown",
                                          "updated": 100}]})
        write_private(self.state, {"version": 1, "links": {}, "results": {
            "t1": {"id": "t1", "lease_token": "lease-secret-t1", "action": "ack",
                   "updated": 1700000000, "confirmed": True}}})

        text_code, text_out, _ = self.status()
        json_code, json_out, _ = self.status("-json")
        self.assertEqual((text_code, json_code), (3, 3))
        for out in (text_out, json_out):
            for secret in (TOKEN, "lease-secret-t1", "BODY-", "TAIL-SECRET"):
                self.assertNotIn(secret, out)
        delivery = json.loads(json_out)["notification_deliveries"][0]
        self.assertEqual(delivery["preview"], title[:60].strip())
        self.assertEqual([r["outcome"] for r in delivery["resolutions"]], ["ack", "fail"])

        # The printed input settles the delivery.
        line = [l.strip()[len("ack: "):] for l in text_out.splitlines()
                if l.strip().startswith("ack: PIVREX_NOTIFICATION_INPUT=")]
        self.assertEqual(len(line), 1)
        done = self.shell(line[0])
        self.assertEqual(done.returncode, 0, done.stderr)
        code, report, _ = self.status_json()
        self.assertEqual((code, report["notification_deliveries"]), (0, []))
        self.assertEqual(report["counts"]["deliveries"], {"sent": 1})

    def test_an_event_file_that_does_not_read_hides_nothing_else(self):
        self.world.write_config()
        target = {"locale": "en", "provider": "feishu", "id": "d" * 64, "key": "k",
                  "name": "Team chat", "kind": "webhook", "enabled": True}
        event = {"version": 1, "key": "c" * 64, "taskId": "t1", "handling": "agent",
                 "title": "Title", "text": "body",
                 "deliveries": [{"target": target, "status": "uncertain",
                                 "error": "feishu_delivery_outcome_unknown", "updated": 100}]}
        write_private(os.path.join(self.world.notices_dir, "c" * 64 + ".json"), event)
        sent = dict(event, key="e" * 64, deliveries=[dict(event["deliveries"][0], status="sent")])
        loose = os.path.join(self.world.notices_dir, "e" * 64 + ".json")
        write_private(loose, sent, mode=0o644)

        code, report, _ = self.status_json()
        self.assertEqual(code, 3)
        self.assertEqual([d["event"] for d in report["notification_deliveries"]], ["c" * 64])
        self.assertEqual(report["counts"]["notification_events"], 1)
        self.assertEqual([(e["pass"], e["path"], e["code"], e["waits_for_user"])
                          for e in report["skipped_entries"]],
                         [("journal", loose, "file_requires_mode_0600", True)])
        self.assertEqual(report["problems"], [])

        # The uncertain delivery settled, the unreadable file alone still keeps exit status 3:
        # it may hold a delivery the user has to settle.
        event["deliveries"][0]["status"] = "sent"
        write_private(os.path.join(self.world.notices_dir, "c" * 64 + ".json"), event)
        code, out, _ = self.status()
        self.assertEqual(code, 3, out)
        self.assertIn("skipped entries:\n  journal  " + loose + "  file_requires_mode_0600", out)

    def write_event(self, key, status, target=None, mode=0o600):
        target = target or {"locale": "en", "provider": "feishu", "id": "d" * 64, "key": "k",
                            "name": "Team chat", "kind": "webhook", "enabled": True}
        return write_private(os.path.join(self.world.notices_dir, key + ".json"), {
            "version": 1, "key": key, "taskId": "t1", "handling": "agent", "title": "Title",
            "text": "body", "deliveries": [{"target": target, "status": status,
                                            "error": "", "updated": 100}]}, mode=mode)

    def test_what_waits_for_the_user_among_notifications(self):
        self.world.write_config()
        target = {"locale": "en", "provider": "feishu", "id": "d" * 64, "key": "k",
                  "name": "Team chat", "kind": "webhook", "enabled": True}
        self.write_notification_policy({"version": 1, "enabled": True, "scope": "all",
                                        "targets": [target]})
        # A failed delivery waits for nothing; retry is offered while the policy holds its
        # target.
        self.write_event("a" * 64, "failed", target)
        code, report, _ = self.status_json()
        self.assertEqual(code, 0)
        [failed] = report["notification_deliveries"]
        self.assertEqual([r["outcome"] for r in failed["resolutions"]], ["retry"])
        self.assertEqual(json.loads(failed["resolutions"][0]["input"]),
                         {"dir": self.world.notices_dir, "event": "a" * 64, "outcome": "retry",
                          "target": {"id": "d" * 64}})
        self.write_notification_policy({"version": 1, "enabled": True, "scope": "all",
                                        "targets": [dict(target, key="other")]})
        self.assertEqual(self.status_json()[1]["notification_deliveries"][0]["resolutions"], [])

        # A delivery left running (a pump killed mid-send) waits like an uncertain one, and the
        # heading counts it.
        self.write_event("b" * 64, "running", target)
        code, out, _ = self.status()
        self.assertEqual(code, 3, out)
        self.assertIn("waiting for you: 1 notification(s)\n", out)
        code, report, _ = self.status_json()
        self.assertEqual([(d["status"], [r["outcome"] for r in d["resolutions"]])
                          for d in report["notification_deliveries"]],
                         [("failed", []), ("running", ["ack", "fail"])])

        # The printed settle line works from another folder with a relative configuration path:
        # it runs this program and names the journal absolutely.
        done = subprocess.run([BRIDGE, "-config", os.path.basename(self.config), "status"],
                              cwd=os.path.dirname(self.config), env=self.env,
                              capture_output=True, text=True, timeout=30)
        line = [l.strip()[len("ack: "):] for l in done.stdout.splitlines()
                if l.strip().startswith("ack: ")]
        self.assertEqual(len(line), 1, done.stdout)
        self.assertIn(" %s notifications resolve" % shlex.quote(os.path.realpath(BRIDGE)),
                      line[0])
        settled = subprocess.run(["sh", "-c", line[0]], cwd="/", env=self.env,
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(settled.returncode, 0, settled.stderr)
        self.assertEqual(self.status_json()[0], 0)

    def test_what_run_would_refuse_or_cannot_read_is_named(self):
        self.world.write_config()
        write_private(self.state, {"version": 1, "links": {}, "results": {
            "t1": {"id": "t1", "lease_token": "l", "action": "uncertain", "updated": 1,
                   "confirmed": False}}})
        self.assertEqual(self.status_json()[0], 3)
        # The outcomes that wait are in the state file: unreadable, it cannot say none waits.
        for content, mode in (("{garbage", 0o600), ('{"version": 99}', 0o600),
                              (json.dumps({"version": 1}), 0o644)):
            with self.subTest(content=content, mode=mode):
                write_private(self.state, content, mode=mode)
                code, report, _ = self.status_json()
                self.assertEqual(code, 3)
                self.assertEqual([p["file"] for p in report["problems"]], ["state"])
                self.assertNotIn("waiting for you: nothing", self.status()[1])
        os.unlink(self.state)

        os.symlink("/tmp", self.config + ".lock")
        write_private(os.path.join(self.world.notices_dir, "policy.json"), "{garbage")
        code, report, _ = self.status_json()
        self.assertEqual(sorted((p["file"], p["code"]) for p in report["problems"]),
                         [("lock", "private_path_unsafe"),
                          ("policy", "invalid_notification_policy")])


if __name__ == "__main__":
    unittest.main()
