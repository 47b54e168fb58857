"""`bridge run` taking handoffs in from the service simulator: route proofs and binding stores
written by the independent helper, claims, waiting diagnostics, deleted relationships and the
immediate next pass after a full page. Real TLS, real SQLite files, a real process."""

import json
import os
import signal
import unittest

from harness import UPGRADED, BridgeCase
from sandbox.world import CLAIM, RECEIVED, Sandbox, write_private
from sim import references as refs
from sim import route_proofs as rp

STRANGER = rp.signing_key(bytes(range(90, 122)))


class IntakeCase(BridgeCase):
    def setUp(self):
        super().setUp()
        self.world = Sandbox(self.home, env=self.env, key_seed=bytes(range(40, 72))).start()
        # This test's configuration: the sandbox's service, identity and signing key, with
        # OpenClaw paused and no runtimes. The world writes it and signs its handoffs with it.
        self.cfg = self.world.values = dict(UPGRADED, openclaw_paused=True, **{
            name: self.world.values[name] for name in
            ("url", "device_id", "space_id", "origin_service", "route_public_key")})

    def tearDown(self):
        self.world.stop()
        super().tearDown()

    def handoff(self, task_id, number, key=None):
        """A handoff with a proof signed by `key` (the sandbox's by default) and a verified
        binding holding that proof."""
        binding = f"{number:032x}"
        task = rp.handoff(task_id, rp.github_pr(number), binding)
        task["route_proof"] = rp.sign_proof(key or self.world.key, rp.claims_for(task, self.cfg))
        self.world.bindings.put(rp.link_for(task), device=self.cfg["device_id"])
        return task

    def run_bridge(self):
        return self.world.start_bridge("run")

    def drain(self, process):
        process.send_signal(signal.SIGUSR1)
        process.wait(timeout=30)
        return process.returncode

    def acknowledged(self):
        ids = []
        for request in self.world.service.requests(path=RECEIVED):
            self.assertEqual(list(request["json"]), ["ids"])
            self.assertEqual(len(request["json"]["ids"]), 1)
            ids.extend(request["json"]["ids"])
        return ids


class IntakeTest(IntakeCase):
    def test_accepted_waiting_and_deleted_handoffs(self):
        good = self.handoff("good", 1)
        forged = self.handoff("forged", 2, key=STRANGER)
        deleted = self.handoff("deleted", 3)
        self.world.bindings.revoke(self.cfg["device_id"], deleted["binding_id"])
        self.world.service.add_tasks(good, forged, deleted)

        process, err = self.run_bridge()
        self.world.service.wait_for(path=RECEIVED, count=2, timeout=20)
        self.wait_until(lambda: err.matching("delivery", task_id="forged"), timeout=10,
                        what="the waiting diagnostic")
        self.assertEqual(self.drain(process), 0)

        self.assertEqual(sorted(self.acknowledged()), ["deleted", "good"])
        self.assertEqual([(l["status"], l["error"]) for l in err.matching(task_id="forged")],
                         [("waiting", "origin_proof_invalid")])
        self.assertEqual(err.matching(status="waiting", task_id="deleted"), [])
        with open(self.world.store_file) as f:
            disk = json.load(f)
        self.assertEqual(sorted(disk["tasks"]), ["good"])
        self.assertIs(disk["tasks"]["good"]["received"], True)
        self.assertEqual(self.world.history("good")["batch_id"], disk["tasks"]["good"]["batch_id"])
        result = self.world.history("deleted")["result"]
        self.assertEqual((result["skip_reason"], result["action"], result["confirmed"]),
                         ("relationship_deleted", "ack", True))
        # The forged handoff was stored as received (before anything looked at it), never
        # acknowledged.
        self.assertEqual(self.world.history("forged")["payload"]["id"], "forged")

    def test_a_broken_rules_file_holds_back_only_the_references_that_need_it(self):
        # The Feishu reference is claimed first: it waits with its code and stays with the
        # service, the plain note behind it is taken in and acknowledged, and the file is named.
        self.cfg.update(feishu_references=True)
        path = os.path.join(self.world.root, "agent-rules.json")
        cases = [("not json", "{rules", 0o600, "agent_rules_invalid"),
                 ("wrong type", json.dumps({"version": 1, "rules": {"feishu/all/comment": 5}}),
                  0o600, "agent_rules_invalid"),
                 ("shared mode", json.dumps({"version": 1}), 0o644, "file_requires_mode_0600")]
        for index, (name, content, mode, code) in enumerate(cases):
            with self.subTest(name):
                write_private(path, content, mode=mode)
                reference, note = f"reference-{index}", f"note-{index}"
                obj, message = refs.feishu_comment(token=f"doxcnTok{index}")
                held = rp.handoff(reference, obj, f"{100 + index:032x}",
                                  kind="feishu_comment_reference", message=message)
                held["route_proof"] = rp.sign_proof(self.world.key,
                                                    rp.claims_for(held, self.cfg))
                self.world.bindings.put(rp.link_for(held), device=self.cfg["device_id"])
                self.world.service.add_tasks(held, self.handoff(note, 200 + index))

                process, err = self.run_bridge()
                self.world.service.wait_for(path=RECEIVED, count=index + 1, timeout=20)
                waiting = lambda: err.matching("delivery", "waiting", task_id=reference)
                self.wait_until(waiting, what="the reference's waiting diagnostic")
                told = lambda: err.matching("review-inbox", "needs_attention")
                self.wait_until(told, what="the rules file's line")
                self.assertEqual(self.drain(process), 0)

                self.assertEqual(sorted(self.acknowledged()),
                                 [f"note-{i}" for i in range(index + 1)])
                self.assertEqual([l["error"] for l in waiting()], ["feishu_rule_read_failed"])
                self.assertEqual([l["error"].split(": ")[:2] for l in told()], [[code, path]])
                tasks = self.world.store()["tasks"]
                self.assertIs(tasks[note]["received"], True)
                self.assertNotIn(reference, tasks)

    def test_a_full_page_is_followed_by_another_pass_at_once(self):
        self.world.service.add_tasks(*[self.handoff(f"t{i}", 100 + i) for i in range(51)])
        process, _ = self.run_bridge()
        # 50, then the one left, without the minute between passes.
        self.world.service.wait_for(path=RECEIVED, count=51, timeout=60)
        claims = self.world.service.requests(path=CLAIM)
        self.assertGreaterEqual(len(claims), 2)
        self.assertLess(claims[1]["time"] - claims[0]["time"], 30)
        self.assertEqual(claims[0]["json"]["limit"], 50)
        self.assertEqual(self.drain(process), 0)
        self.assertEqual(sorted(self.acknowledged()), sorted(f"t{i}" for i in range(51)))


if __name__ == "__main__":
    unittest.main()
