"""`bridge run` carrying handoffs from the service simulator to a simulated agent and back: claim,
route proof and binding, batch store, delivery through the OpenClaw or runtime-helper simulator,
completion, result recovery and the reply manifest. Real TLS, real SQLite files, real processes.

DeliveryCase is shared by the other test_delivery_* files."""

import json
import os
import signal
import socket
import time
import unittest

from harness import BridgeCase
from sandbox.world import CLAIM, DEVICE, RECEIVED, SESSION, Sandbox, review_comment, sha
from sim import openclaw_sim as oc


class DeliveryCase(BridgeCase):
    """A bridge home inside a started sandbox (`self.world`): the service, OpenClaw and
    runtime-helper simulators, a signing key for route proofs and the desktop client's binding
    store. The sandbox's environment is `self.env`, so `self.bridge(...)` runs in it too.

    Attributes the case does not have itself are the world's: `self.handoff(...)`,
    `self.service`, `self.settled(...)`, `self.values` and so on."""

    def setUp(self):
        super().setUp()
        self.world = Sandbox(self.home, env=self.env).start()
        self.channel = None

    def tearDown(self):
        self.world.stop()
        if self.channel is not None:
            self.channel.close()
        super().tearDown()

    def __getattr__(self, name):
        # Called only for names the case lacks; before setUp has made the world (or for
        # `world` itself) there is nothing to forward to.
        world = self.__dict__.get("world")
        if world is None or name == "world":
            raise AttributeError(name)
        return getattr(world, name)

    # --- the bridge ----------------------------------------------------------------------

    def run_bridge(self):
        """`run` with the sandbox's configuration: the process and its progress lines."""
        return self.world.start_bridge("run")

    def run_with_channel(self):
        """`run --desktop-control` with one end of a socket pair as descriptor 3."""
        mine, theirs = socket.socketpair()
        try:
            started = self.world.start_bridge("run", "--desktop-control",
                                              channel=theirs.fileno())
        finally:
            theirs.close()
        mine.settimeout(30)
        self.channel = mine
        self._replies = b""
        return started

    def ask(self, request):
        """Sends one request line on descriptor 3 and returns the parsed reply line."""
        self.channel.sendall((json.dumps(request) + "\n").encode())
        while b"\n" not in self._replies:
            chunk = self.channel.recv(4096)
            if not chunk:
                raise AssertionError("descriptor 3 closed without a reply")
            self._replies += chunk
        line, self._replies = self._replies.split(b"\n", 1)
        return json.loads(line)

    def finish(self, process, lines, sig=signal.SIGTERM):
        process.send_signal(sig)
        process.wait(timeout=20)
        lines.join()
        return process.returncode


class Delivery(DeliveryCase):
    def assert_delivered(self, task_id):
        batch = self.batch_of(task_id)
        result = self.result(task_id)
        self.assertEqual(batch["phase"], "done")
        self.assertEqual(result["action"], "ack")
        self.assertIs(result["confirmed"], True)
        self.assertEqual(result["lease_token"], "lease-" + task_id)
        self.assertGreater(result["started_at"], 0)
        self.assertEqual(result["exit_code"], 0)
        self.assertEqual(self.history(task_id)["result"], result)
        self.assertEqual(self.store()["tasks"][task_id]["finished"], True)
        manifest = self.manifest_of(batch["id"])
        self.assertEqual((manifest["version"], manifest["batch_id"], manifest["scope"],
                          manifest["device_id"], manifest["session_id"]),
                         (1, batch["id"], batch["scope"], DEVICE, SESSION))
        for path in (self.state, self.store_file,
                     self.state + ".reply-manifests/" + batch["id"] + ".json"):
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)
        return batch

    def test_openclaw_handoff_is_acknowledged_once_stored_then_delivered(self):
        task = self.handoff("task-1")
        self.service.add_tasks(task)
        self.openclaw_script({})
        # The acknowledgement is held at the service for a moment, so the test can look at the
        # disk while it is in flight.
        self.service.script(RECEIVED, [{"body": {"ok": True}, "delay_ms": 1500}], method="POST")
        process, lines = self.run_bridge()

        self.service.wait_for(path=RECEIVED, timeout=15)
        held = self.store()["tasks"]["task-1"]
        self.assertIs(held["received"], False)
        self.assertEqual(self.history("task-1")["payload"]["id"], "task-1")

        self.wait_until(lambda: self.settled("task-1"), timeout=20, what="the delivery")
        self.wait_until(lambda: self.store()["tasks"]["task-1"]["received"],
                        what="the acknowledgement to be recorded")
        self.assertEqual([r["json"] for r in self.service.requests(path=RECEIVED)],
                         [{"ids": ["task-1"]}])
        batch = self.assert_delivered("task-1")

        [params] = self.openclaw_deliveries()
        self.assertEqual(params["sessionId"], SESSION)
        self.assertEqual(params["idempotencyKey"],
                         oc.run_id(self.service.url, "task-1", SESSION, task["origin_id"]))
        message = json.loads(params["message"])
        self.assertEqual(message["batch_id"], batch["id"])
        self.assertEqual((message["type"], message["text"]), ("note", "task-1"))
        self.assertIn("本轮 batch_id=" + batch["id"], message["reply_instruction"])
        lines.wait("openclaw", "healthy")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_runtime_helper_handoff_is_delivered_in_its_conversation(self):
        task = self.handoff("task-1", runtime="hermes")
        self.service.add_tasks(task)
        self.env["PIVREX_API_KEY"] = "must-not-leak"
        self.helper_script({"record_env": ["ELECTRON_RUN_AS_NODE", "PIVREX_API_KEY"]})
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("task-1"), timeout=20, what="the delivery")
        self.assert_delivered("task-1")

        checks, executions = self.helper_calls("check"), self.helper_calls("execute")
        self.assertEqual((len(checks), len(executions)), (1, 1))
        [call] = executions
        self.assertEqual(call["input"]["id"], "task-1")
        self.assertEqual(call["input"]["context"], task["work_context"])
        self.assertEqual(json.loads(call["input"]["message"])["text"], "task-1")
        self.assertEqual(call["env"], {"ELECTRON_RUN_AS_NODE": "1"})
        self.assertNotIn("PIVREX_API_KEY", call["env_keys"])
        self.assertEqual(call["manifest"], self.values["runtime_manifests"]["inst-1"])
        for status in ("executing", "execution_finished", "healthy"):
            lines.wait("hermes", status)
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_review_comments_within_ten_seconds_are_delivered_as_one_batch(self):
        first = self.handoff("c1", message=review_comment(101, "first remark"))
        second = self.handoff("c2", message=review_comment(102, "second remark"))
        # The second comment arrives three seconds after the first, at the next claim.
        self.service.script(CLAIM, [{"body": {"items": [first]}},
                                    {"body": {"items": [second]}, "delay_ms": 3000},
                                    {"body": {"items": []}}], method="POST")
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("c1") and self.settled("c2"), timeout=30,
                        what="the batch")
        self.assertEqual(self.batch_of("c1")["id"], self.batch_of("c2")["id"])
        [params] = self.openclaw_deliveries()
        digest = json.loads(params["message"])
        batch = self.batch_of("c1")
        self.assertEqual(digest["type"], "github_feedback_batch")
        self.assertEqual(digest["batch_id"], batch["id"])
        self.assertEqual([e["comment_id"] for e in digest["events"]], [101, 102])
        # Held open for 10 seconds after the second comment joined.
        acknowledged = self.service.requests(path=RECEIVED)
        delivered = [r for r in oc.read_records(self.openclaw_record)
                     if r.get("command") == "agent"]
        self.assertEqual(len(delivered), 1)
        self.assertGreaterEqual(batch["deadline_ms"] - batch["created_ms"], 13000)
        self.assertEqual(len(acknowledged), 2)
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_batches_of_one_scope_go_in_order_and_other_scopes_are_not_held(self):
        a1, a2 = self.handoff("a1", pr=1), self.handoff("a2", pr=1)
        b1 = self.handoff("b1", pr=2)
        self.service.add_tasks(a1, a2, b1)
        process, lines = self.run_bridge()

        # a1 goes first; a2 waits for a1's reply receipt; b1, of another scope, goes meanwhile.
        self.wait_until(lambda: self.settled("a1") and self.settled("b1"), timeout=20,
                        what="a1 and b1")
        self.wait_until(lambda: (self.batch_of("a2") or {}).get("wait_reason")
                        == "reply_outcome_unknown", what="a2 to wait for a1's receipt")
        lines.wait("delivery", "waiting", task_id="a2", error="reply_outcome_unknown")
        self.assertEqual([json.loads(p["message"])["text"] for p in self.openclaw_deliveries()],
                         ["a1", "b1"])

        self.complete_receipt(self.batch_of("a1")["id"])
        self.wait_until(lambda: self.settled("a2"), timeout=15, what="a2")
        self.assertEqual([json.loads(p["message"])["text"] for p in self.openclaw_deliveries()],
                         ["a1", "b1", "a2"])
        self.assertNotIn("wait_reason", self.batch_of("a2"))
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_a_busy_runtime_puts_the_batch_back_for_thirty_seconds(self):
        self.service.add_tasks(self.handoff("task-1", runtime="hermes"))
        self.helper_script({"execute": {"result": {"status": "deferred",
                                                   "error": "runtime_busy"}}})
        process, lines = self.run_bridge()
        self.wait_until(lambda: (self.result("task-1") or {}).get("action") == "deferred",
                        timeout=20, what="the deferral")
        deferred_at = time.time() * 1000
        batch = self.batch_of("task-1")
        self.assertEqual((batch["phase"], batch["wait_reason"]), ("ready", "runtime_busy"))
        self.assertAlmostEqual(batch["deadline_ms"], deferred_at + 30000, delta=3000)
        self.assertEqual(self.result("task-1")["error"], "runtime_busy")
        self.assertIs(self.result("task-1")["confirmed"], False)
        lines.wait("hermes", "needs_attention", error="runtime_busy")
        lines.wait("delivery", "waiting", task_id="task-1", error="runtime_busy")
        self.assertEqual(len(self.helper_calls("execute")), 1)
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_an_enqueued_delivery_is_observed_until_the_runtime_reports_success(self):
        self.service.add_tasks(self.handoff("task-1", runtime="opencode"))
        self.helper_script({"observe": [{"result": {"status": "pending"}},
                                        {"result": {"status": "ok"}}]})
        process, lines = self.run_bridge()
        self.wait_until(lambda: (self.result("task-1") or {}).get("action") == "observing",
                        timeout=20, what="the observation")
        self.assertEqual(self.batch_of("task-1")["phase"], "running")
        self.assertEqual(self.result("task-1").get("error", ""), "")
        self.wait_until(lambda: self.settled("task-1"), timeout=20, what="the success")
        self.assertEqual(len(self.helper_calls("enqueue")), 1)
        self.assertEqual(len(self.helper_calls("execute")), 0)
        self.assertEqual(len(self.helper_calls("observe")), 2)
        lines.wait("opencode", "execution_enqueued")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_a_handoff_whose_history_cannot_be_stored_waits_alone(self):
        """A file the user left where a handoff's history goes: that handoff is neither
        acknowledged nor acted on, and the one claimed beside it goes through."""
        poison = os.path.join(self.history_dir, sha("p1") + ".json")
        os.makedirs(self.history_dir, mode=0o700, exist_ok=True)
        with open(poison, "w") as f:
            f.write("{garbage")
        os.chmod(poison, 0o600)
        self.service.add_tasks(self.handoff("p1", pr=1), self.handoff("g1", pr=2))
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("g1"), timeout=20, what="g1")
        self.assertEqual([r["json"]["ids"] for r in self.service.requests(path=RECEIVED)],
                         [["g1"]])
        self.assertEqual([json.loads(p["message"])["text"] for p in self.openclaw_deliveries()],
                         ["g1"])
        self.assertIsNone(self.result("p1"))
        self.assertNotIn("p1", self.store()["tasks"])
        [told] = [line for line in lines.matching(status="needs_attention")
                  if poison in line.get("error", "")]
        self.assertTrue(told["error"].startswith("local_history_write_failed: " + poison), told)
        with open(poison) as f:
            self.assertEqual(f.read(), "{garbage")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

        # Once the file is out of the way, the handoff offered again is stored, acknowledged
        # and delivered.
        os.unlink(poison)
        self.service.add_tasks(self.handoff("p1", pr=1))
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("p1"), timeout=20, what="p1")
        self.assertEqual([r["json"]["ids"] for r in self.service.requests(path=RECEIVED)],
                         [["g1"], ["p1"]])
        self.assertEqual(self.history("p1")["payload"]["id"], "p1")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

if __name__ == "__main__":
    unittest.main()
