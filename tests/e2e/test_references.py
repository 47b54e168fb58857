"""`bridge run` taking in handoffs that carry references (code-host and document comments) and
GitHub signals from the desktop client's signal store: prepared messages as the agent gets them,
the user's rules file, signals marked sent or failed, a crash between the enqueue of a signal
and its mark, and two configurations in one folder sharing one signal store. Real TLS, real
SQLite files, real processes killed with SIGKILL."""

import json
import os
import shutil
from signal import SIGUSR1
import subprocess
import time
import unittest

from harness import BRIDGE, BridgeCase
from sandbox.lines import StderrLines
from sandbox.world import (CLAIM, RECEIVED, Sandbox, read_store, review_comment, sha,
                           write_private)
from sim import references as refs
from sim import route_proofs as rp
from sim.signal_store import SignalStore, github_signal
from test_delivery import DeliveryCase
from test_intake import IntakeCase

PAGE = "0f8fad5b-d9cb-469f-a165-70867728950e"
BLOCK = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
COMMENT = "11111111-2222-4333-8444-555555555555"
DISCUSSION = "99999999-8888-4777-8666-555555555555"


def review_message(comment_id, body):
    return review_comment(comment_id, body, pr=42)


class ReferencesTest(IntakeCase):
    def setUp(self):
        super().setUp()
        self.cfg.update(gitee_references=True, gitlab_references=True, feishu_references=True,
                        lark_references=True, notion_references=True, google_docs_feedback=True)
        self.signals = SignalStore(os.path.join(self.world.root, "data",
                                                f"signals-{self.world.partition}.sqlite"))
        self.bound = 0

    def bind(self, task_id, obj, message, kind):
        """A handoff of `kind` on `obj`, signed, with its binding stored."""
        self.bound += 1
        task = rp.handoff(task_id, obj, f"{self.bound:032x}", kind=kind, message=message)
        task["route_proof"] = rp.sign_proof(self.world.key, rp.claims_for(task, self.cfg))
        self.world.bindings.put(rp.link_for(task), device=self.cfg["device_id"])
        return task

    def write_rules(self, rules, mode=0o600):
        path = os.path.join(self.world.root, "agent-rules.json")
        with open(path, "w") as f:
            json.dump(rules, f)
        os.chmod(path, mode)

    def held_message(self, task_id):
        return refs.prepared(self.world.store()["tasks"][task_id]["task"]["message"])

    def test_reference_handoffs_are_prepared(self):
        self.write_rules({"version": 1, "revision": 2,
                          "rules": {"gitee/all/comment": " Answer in the thread. ",
                                    "feishu/docx/comment": " Be brief. "}})
        tasks = {
            "gitee": self.bind("gitee", *refs.gitee_comment(), kind="gitee_comment_reference"),
            "gitlab": self.bind("gitlab", *refs.gitlab_comment(instance="https://git.example/sub"),
                                kind="gitlab_comment_reference"),
            "feishu": self.bind("feishu", *refs.feishu_comment(), kind="feishu_comment_reference"),
            "lark": self.bind("lark", *refs.feishu_comment("lark", "sheet", "shtLark1"),
                              kind="lark_comment_reference"),
            "notion": self.bind("notion", *refs.notion_comment(PAGE, BLOCK, COMMENT, DISCUSSION),
                                kind="notion_comment_reference"),
            "google": self.bind("google", *refs.google_docs_comment(
                "spreadsheet", discussion_id="thread1", comment_id="reply2"),
                kind="google_docs_comment"),
            "bad": self.bind("bad", *refs.gitee_comment(repo="a/b/c", repository_id=124),
                             kind="gitee_comment_reference"),
        }
        self.world.service.add_tasks(*tasks.values())
        process, err = self.run_bridge()
        self.world.service.wait_for(path=RECEIVED, count=6, timeout=20)
        self.wait_until(lambda: err.matching(task_id="bad"), what="the waiting diagnostic")
        self.assertEqual(self.drain(process), 0)

        self.assertEqual(sorted(self.acknowledged()),
                         ["feishu", "gitee", "gitlab", "google", "lark", "notion"])
        self.assertEqual([(l["status"], l["error"]) for l in err.matching(task_id="bad")
                          if l["status"] == "waiting"][:1],
                         [("waiting", "invalid_code_host_reference")])
        order = {"gitee": ["instruction", "reference", "rule", "rule_revision", "type"],
                 "gitlab": ["instruction", "reference", "rule", "rule_revision", "type"],
                 "feishu": ["reference", "type", "instruction", "rule", "rule_revision"],
                 "lark": ["reference", "type", "instruction", "rule", "rule_revision"],
                 "notion": ["type", "reference", "instruction", "rule", "rule_revision"],
                 "google": ["type", "reference", "instruction", "rule", "rule_revision"]}
        messages = {}
        for name, keys in order.items():
            members = self.held_message(name)
            self.assertEqual([k for k, _ in members], keys, name)
            messages[name] = dict(members)
        # The code host's rule as stored; the Feishu rule trimmed; no rule: the default.
        self.assertEqual(messages["gitee"]["rule"], " Answer in the thread. ")
        self.assertEqual(messages["feishu"]["rule"], "Be brief.")
        self.assertEqual(messages["gitee"]["rule_revision"], 2)
        self.assertTrue(messages["gitlab"]["rule"].startswith("按时间理解评论线程"))
        # The reference travels as sent, as JSON rather than as a text.
        self.assertEqual(dict(messages["gitee"]["reference"]),
                         json.loads(tasks["gitee"]["message"]))
        self.assertIn("Lark工具", messages["lark"]["instruction"])
        self.assertNotIn("飞书", messages["lark"]["instruction"])
        google = dict(messages["google"]["reference"])
        self.assertEqual((google["version"], google["comment_id"]), (3, "thread1"))
        self.assertNotIn("discussion_id", google)
        self.assertNotIn("原始任务发起人", messages["google"]["instruction"])
        self.assertIn("原始任务发起人未知", messages["notion"]["instruction"])

    def test_a_loose_rules_file_holds_back_the_reference(self):
        self.write_rules({"version": 1}, mode=0o644)
        self.world.service.add_tasks(self.bind("gitee", *refs.gitee_comment(),
                                               kind="gitee_comment_reference"))
        process, err = self.run_bridge()
        self.wait_until(lambda: err.matching("review-inbox", "needs_attention"),
                        what="the rules file's line")
        self.wait_until(lambda: err.matching("delivery", "waiting", task_id="gitee"),
                        what="the reference's waiting diagnostic")
        self.assertEqual(self.drain(process), 0)
        self.assertEqual(self.acknowledged(), [])
        self.assertEqual(err.matching("review-inbox", "needs_attention")[0]["error"],
                         "file_requires_mode_0600: " +
                         os.path.join(self.world.root, "agent-rules.json"))
        self.assertEqual(err.matching("delivery", "waiting", task_id="gitee")[0]["error"],
                         "file_requires_mode_0600")

    def test_signals_are_routed_marked_and_a_loose_store_refused(self):
        pr = self.handoff("unused", 42)
        good = github_signal(pr, "delivery-1", review_message(501, "Please rename this."))
        closed = github_signal(pr, "delivery-2", review_message(502, "Late remark."),
                               received_at=1700000001, closed=True)
        events = [json.loads(review_message(n, "x"))["events"][0] for n in (503, 504)]
        two = github_signal(pr, "delivery-3",
                            rp.compact({"type": "github_pr_event", "events": events}),
                            received_at=1700000002)
        self.signals.create()
        for payload in (good, closed, two):
            self.signals.add(payload)

        process, err = self.run_bridge()
        self.wait_until(lambda: self.signals.status(two["id"]) != "pending", timeout=20,
                        what="the signals to be settled")
        self.assertEqual(self.drain(process), 0)
        self.assertEqual([self.signals.status(s["id"]) for s in (good, closed, two)],
                         ["sent", "sent", "failed"])
        tasks = self.world.store()["tasks"]
        self.assertEqual(sorted(tasks), sorted([good["id"], closed["id"]]))
        self.assertEqual(tasks[good["id"]]["task"]["execution_kind"], "review")
        self.assertEqual(tasks[closed["id"]]["task"]["execution_kind"], "record")
        self.assertIs(tasks[good["id"]]["received"], True)
        # Never acknowledged to the service: it never handed them over.
        self.assertEqual(self.acknowledged(), [])
        self.assertEqual(self.world.history(good["id"])["batch_id"], tasks[good["id"]]["batch_id"])

        # A store open to the group is refused as a whole on every pass; claims go on.
        later = github_signal(pr, "delivery-4", review_message(505, "More."),
                              received_at=1700000003)
        self.signals.add(later)
        os.chmod(self.signals.path, 0o640)
        self.world.service.add_tasks(self.handoff("claimed", 7))
        process, err = self.run_bridge()
        self.world.service.wait_for(path=RECEIVED, count=1, timeout=20)
        self.assertEqual(self.drain(process), 0)
        self.assertEqual([l["error"] for l in err.matching("review-inbox", "needs_attention")][:1],
                         ["signal_storage_unavailable"])
        self.assertEqual(self.signals.status(later["id"]), "pending")

    def test_rows_are_marked_as_the_store_keeps_their_ids(self):
        # Under a schema without types the client's ids may be blobs or integers. Each row is
        # marked as it was read; one whose mark is dropped (here by a trigger of the client's)
        # is named, and the signals after it are still routed.
        pr = self.handoff("unused", 42)
        blob = github_signal(pr, "delivery-blob", review_message(801, "A."),
                             received_at=1700000001)
        integer = github_signal(pr, "delivery-int", review_message(802, "B."),
                                received_at=1700000002)
        stuck = github_signal(pr, "delivery-stuck", review_message(803, "C."),
                              received_at=1700000003)
        last = github_signal(pr, "delivery-last", review_message(804, "D."),
                             received_at=1700000004)
        self.signals.create(loose=True)
        self.signals.execute(
            "CREATE TRIGGER keep_stuck BEFORE UPDATE ON consumer_delivery"
            f" WHEN old.signal_id = '{stuck['id']}' BEGIN SELECT RAISE(IGNORE); END")
        rows = [self.signals.add(blob, row_id=blob["id"].encode()),
                self.signals.add(integer, row_id=5),  # its payload's id is not "5"
                self.signals.add(stuck), self.signals.add(last)]

        process, err = self.run_bridge()
        self.wait_until(lambda: self.signals.status(last["id"]) == "sent", timeout=20,
                        what="the last signal to be marked")
        self.assertEqual([self.signals.status(r) for r in rows],
                         ["sent", "failed", "pending", "sent"])
        self.wait_until(lambda: err.matching("review-inbox", "needs_attention"),
                        what="the unmarked row's line")
        self.assertEqual(self.drain(process), 0)
        self.assertEqual(sorted(self.world.store()["tasks"]),
                         sorted([blob["id"], stuck["id"], last["id"]]))
        self.assertEqual([l["error"] for l in err.matching("review-inbox", "needs_attention")],
                         [f'signal_not_marked: {self.signals.path}: signal "{stuck["id"]}" '
                          'stays pending after it was marked sent'])

    def test_a_signal_without_a_payload_is_failed_and_holds_back_no_other(self):
        # A NULL payload can never be routed: marked failed, it leaves the pass to the rest.
        pr = self.handoff("unused", 42)
        empty = github_signal(pr, "delivery-empty", review_message(811, "A."),
                              received_at=1700000001)
        good = github_signal(pr, "delivery-good", review_message(812, "B."),
                             received_at=1700000002)
        self.signals.create(loose=True)
        self.signals.add(empty, null_payload=True)
        self.signals.add(good)

        process, _ = self.run_bridge()
        self.wait_until(lambda: self.signals.status(good["id"]) != "pending", timeout=20,
                        what="the signal after the empty one")
        self.assertEqual(self.drain(process), 0)
        self.assertEqual([self.signals.status(s["id"]) for s in (empty, good)], ["failed", "sent"])
        self.assertEqual(sorted(self.world.store()["tasks"]), [good["id"]])

    def test_a_signal_whose_history_does_not_read_holds_back_no_other(self):
        # The first signal's history entry is broken (its content, or its mode): that signal
        # stays pending, unmarked and named with its file and code; the one after it is routed.
        # Mended, it is routed by the next run.
        pr = self.handoff("unused", 42)
        cases = [("garbage", "{not json", 0o600, "local_history_write_failed"),
                 ("shared mode", '{"id": "x", "version": 1}', 0o644, "file_requires_mode_0600")]
        self.signals.create()
        for index, (name, content, mode, code) in enumerate(cases):
            with self.subTest(name):
                poison = github_signal(pr, f"poison-{index}", review_message(600 + index, "A."),
                                       received_at=1700000000 + 10 * index)
                good = github_signal(pr, f"good-{index}", review_message(700 + index, "B."),
                                     received_at=1700000001 + 10 * index)
                path = os.path.join(self.world.history_dir, sha(poison["id"]) + ".json")
                write_private(path, content, mode=mode)
                self.signals.add(poison)
                self.signals.add(good)

                process, err = self.run_bridge()
                self.wait_until(lambda: self.signals.status(good["id"]) == "sent", timeout=20,
                                what="the signal behind the broken one")
                self.wait_until(lambda: err.matching("review-inbox", "needs_attention"),
                                what="the broken signal's line")
                self.assertEqual(self.drain(process), 0)
                self.assertEqual(self.signals.status(poison["id"]), "pending")
                self.assertEqual([l["error"].split(": ")[:2]
                                  for l in err.matching("review-inbox", "needs_attention")],
                                 [[code, path]])
                with open(path) as f:
                    self.assertEqual(f.read(), content)
                self.assertEqual(os.stat(path).st_mode & 0o777, mode)
                tasks = self.world.store()["tasks"]
                self.assertIn(good["id"], tasks)
                self.assertNotIn(poison["id"], tasks)

                os.remove(path)
                process, _ = self.run_bridge()
                self.wait_until(lambda: self.signals.status(poison["id"]) == "sent", timeout=20,
                                what="the mended signal")
                self.assertEqual(self.drain(process), 0)
                self.assertIn(poison["id"], self.world.store()["tasks"])

    def test_a_signal_seen_again_after_a_crash_is_not_enqueued_twice(self):
        pr = self.handoff("unused", 42)
        signal = github_signal(pr, "delivery-1", review_message(501, "Please rename this."))
        self.signals.create()
        self.signals.add(signal)

        # The client holds its write lock: the bridge reads and enqueues, then waits to mark.
        with self.signals.write_lock():
            process, _ = self.run_bridge()
            self.wait_until(lambda: signal["id"] in self.world.store()["tasks"], timeout=4,
                            what="the enqueue")
            process.kill()
            process.wait(timeout=10)
        self.assertEqual(self.signals.status(signal["id"]), "pending")
        before = self.world.store()

        process, _ = self.run_bridge()
        self.wait_until(lambda: self.signals.status(signal["id"]) == "sent", timeout=20,
                        what="the signal to be marked")
        self.assertEqual(self.drain(process), 0)
        after = self.world.store()
        self.assertEqual(after["tasks"], before["tasks"])
        # The same batches with the same members; only the executor's wait reason may differ,
        # depending on whether a run reached the batch before it ended.
        unwaited = lambda batches: {k: dict(b, wait_reason=None) for k, b in batches.items()}
        self.assertEqual(unwaited(after["batches"]), unwaited(before["batches"]))
        self.assertEqual(self.world.history(signal["id"])["batch_id"],
                         after["tasks"][signal["id"]]["batch_id"])

    def test_json_nested_to_the_readers_limit_is_refused_without_a_crash(self):
        # Nested 9,999 deep, within the JSON reader's limit, and read with the stack limited to
        # 512 KiB (the default of a secondary thread on macOS): each gets its own refusal.
        deep = "[" * 9999 + "]" * 9999
        obj, _ = refs.gitee_comment()
        self.world.service.add_tasks(self.bind("deep", obj, deep, kind="gitee_comment_reference"))
        signal = github_signal(self.handoff("unused", 42), "delivery-deep", deep)
        self.signals.create()
        self.signals.add(signal)

        process, err = self.world.start_bridge("run", stack_kib=512)
        self.wait_until(lambda: self.signals.status(signal["id"]) != "pending", timeout=20,
                        what="the signal to be marked")
        self.wait_until(lambda: err.matching(task_id="deep"), what="the waiting diagnostic")
        self.assertEqual(self.drain(process), 0)
        self.assertEqual(self.signals.status(signal["id"]), "failed")
        self.assertEqual([(l["status"], l["error"]) for l in err.matching(task_id="deep")][:1],
                         [("waiting", "invalid_code_host_reference")])


class SharedSignalStore(DeliveryCase):
    """A second configuration beside the sandbox's (a copied bridge.json with its binding store)
    has the same storage partition, so both runs read the same signal store. Push is on, so that
    a signal announced by the desktop client starts a pass at once."""

    def setUp(self):
        BridgeCase.setUp(self)
        self.world = Sandbox(self.home, env=self.env, push=True).start()
        self.channel = None
        self.other = os.path.join(self.home, "copy.json")

    def start_other(self):
        """`run` with the copy, which differs only in asking for Gitee references, so that its
        claims can be told apart from the first run's."""
        shutil.copy(self.config + ".state.bindings.sqlite",
                    self.other + ".state.bindings.sqlite")
        with open(self.other, "w") as f:
            json.dump(dict(self.values, gitee_references=True), f)
        os.chmod(self.other, 0o600)
        process = subprocess.Popen([BRIDGE, "-config", self.other, "run"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=self.env)
        self.world.processes.append(process)
        return process, StderrLines(process)

    def other_tasks(self):
        disk = read_store(os.path.join(self.other + ".state.batches", self.partition,
                                       "state.json"))
        return sorted((disk or {}).get("tasks", {}))

    def other_claims(self):
        return [r for r in self.service.requests(path=CLAIM) if "gitee_references" in r["json"]]

    def connected_peers(self):
        return [p for p in self.push.peers if p.connected.is_set() and not p.ended.is_set()]

    def test_each_signal_is_routed_by_one_run_and_taken_over_when_it_dies(self):
        bound = self.handoff("bound", pr=42)  # bound, never handed over
        first = github_signal(bound, "delivery-1", review_comment(501, "Rename it.", pr=42))
        signals = self.signal_store()
        signals.add(first)

        # The desktop client holds its write lock: the first run routes the signal and waits
        # to mark it while the second run makes its first pass over the same pending row.
        with signals.write_lock():
            process, lines = self.run_bridge()
            self.wait_until(lambda: first["id"] in self.store()["tasks"], timeout=20,
                            what="the first run to route the signal")
            other, other_lines = self.start_other()
            [told] = other_lines.wait("review-inbox", timeout=20)
            self.wait_until(lambda: len(self.connected_peers()) == 2, timeout=20,
                            what="both runs to be on the push channel")
        self.assertEqual(self.other_tasks(), [])
        self.assertEqual(told["status"], "needs_attention")
        self.assertTrue(told["error"].startswith("signal_storage_in_use: "), told)
        self.assertIn(signals.path, told["error"])

        # Announced again, both runs make a pass: the second still leaves the store alone and
        # does not say so again.
        self.wait_until(lambda: self.other_claims(), timeout=20,
                        what="the second run's first pass to end")
        claims = len(self.other_claims())
        self.announce_signals()
        self.wait_until(lambda: len(self.other_claims()) > claims, timeout=20,
                        what="the second run's next pass")
        self.wait_until(lambda: signals.status(first["id"]) == "sent", timeout=20,
                        what="the signal to be marked")
        self.wait_until(lambda: self.settled(first["id"]), timeout=40, what="the delivery")
        self.assertEqual(other_lines.matching("review-inbox"), [told])

        # The holder dies: the lock goes with it, and the second run routes the next signal.
        process.kill()
        process.wait(timeout=10)
        second = github_signal(bound, "delivery-2", review_comment(502, "And this.", pr=42),
                               received_at=1700000001)
        signals.add(second)
        self.announce_signals()
        self.wait_until(lambda: signals.status(second["id"]) == "sent", timeout=20,
                        what="the second run to take over")
        other_lines.wait("review-inbox", "healthy", timeout=10)
        self.assertEqual(self.other_tasks(), [second["id"]])
        self.assertEqual(sorted(self.store()["tasks"]), [first["id"]])
        self.wait_until(lambda: len(self.openclaw_deliveries()) == 2, timeout=40,
                        what="the second signal's delivery")
        self.assertEqual(self.finish(other, other_lines, SIGUSR1), 0)
        self.assertEqual(len(self.openclaw_deliveries()), 2)
        self.assertTrue(os.path.exists(signals.path + ".lock"))
        self.assertEqual(os.stat(signals.path + ".lock").st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
