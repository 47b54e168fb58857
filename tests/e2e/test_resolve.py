"""`bridge resolve -task <id> -action ack|fail` against the service simulator and files laid out
the way a stopped bridge leaves them: a local batch store with uncertain results, or the older
notification-dispatch results file."""

import json
import os
import unittest

from harness import UPGRADED, BridgeCase
from sandbox.world import DEVICE, SPACE, Sandbox, journal_record, sha, write_private

REFUSED = "no_uncertain_task_or_invalid_resolution"


def read(path):
    with open(path) as f:
        return json.load(f)


def text(path):
    with open(path) as f:
        return f.read()


def record(task_id, action="uncertain", **extra):
    out = {"id": task_id, "lease_token": "lease-" + task_id, "action": action,
           "updated": 1700000000, "confirmed": False}
    out.update(extra)
    return out


class Resolve(BridgeCase):
    def setUp(self):
        super().setUp()
        self.world = Sandbox(self.home, env=self.env).start()
        self.service = self.world.service
        # The upgraded configuration with the sandbox's service and identity; no agents.
        self.values = dict(UPGRADED, url=self.service.url, device_id=DEVICE, space_id=SPACE)
        self.write_config(self.values)
        self.state = self.world.state
        self.history_dir = self.world.history_dir
        self.store_file = self.world.store_file
        self.notifications = self.config + ".notifications"

    def tearDown(self):
        self.world.stop()
        super().tearDown()

    def history_file(self, task_id):
        return os.path.join(self.history_dir, sha(task_id) + ".json")

    def write_history(self, task, batch_id=None):
        entry = {"id": task["id"], "payload": task, "received_at": 1700000000, "version": 1}
        if batch_id:
            entry["batch_id"] = batch_id
        write_private(self.history_file(task["id"]), entry)

    def files(self):
        """The content of every file beside the state file and in the batch store's folder,
        but the lock that every command taking it leaves behind."""
        out = {}
        for folder in (os.path.dirname(self.state), os.path.dirname(self.store_file)):
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if os.path.isfile(path) and path != self.config + ".lock":
                    with open(path, "rb") as f:
                        out[path] = f.read()
        return out

    def resolve(self, task_id, action):
        return self.bridge("resolve", "-task", task_id, "-action", action)

    def resolutions(self):
        return self.service.state()["resolutions"]

    # --- the older notification-dispatch results ------------------------------------------

    def test_dispatch_resolution_is_recorded_although_the_service_forgot_the_task(self):
        # A bare 404: the service has no such dispatch any more.
        self.service.script("/api/v1/dispatches/*/resolve", [{"status": 404, "text": ""}],
                            method="POST")
        write_private(self.notifications, {"version": 1, "links": {},
                                           "results": {"feishu-abc": record("feishu-abc")}})
        self.write_history({"id": "feishu-abc", "message": "hello"})

        status, out, err = self.resolve("feishu-abc", "ack")
        self.assertEqual((status, out), (0, ""), err)

        sent = self.service.requests(path="/api/v1/dispatches/feishu-abc/resolve", method="POST")
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0]["json"], {"action": "ack"})
        saved = read(self.notifications)["results"]["feishu-abc"]
        self.assertEqual(saved["action"], "ack")
        self.assertTrue(saved["confirmed"])
        self.assertGreater(saved["updated"], 1700000000)
        self.assertEqual(read(self.history_file("feishu-abc"))["result"]["action"], "ack")
        self.assertEqual(os.stat(self.notifications).st_mode & 0o777, 0o600)
        # The dispatch file is the only one written: the state file stays as it was.
        self.assertFalse(os.path.exists(self.state))

    def test_dispatch_resolution_is_announced_in_the_feed_beside_the_state_file(self):
        write_private(self.notifications, {"version": 1, "links": {},
                                           "results": {"feishu-feed": record("feishu-feed")}})
        self.write_history({"id": "feishu-feed", "message": "hello"})

        status, out, err = self.resolve("feishu-feed", "ack")
        self.assertEqual(status, 0, err)

        partition = os.path.basename(self.history_dir)
        feed = os.path.join(self.state + ".domain-feed", partition)
        self.assertTrue(os.path.isdir(feed), "no feed folder beside the state file")
        records = [read(os.path.join(feed, name)) for name in sorted(os.listdir(feed))]
        self.assertEqual(len(records), 1)
        self.assertEqual(records[0]["record"]["result"]["action"], "ack")
        self.assertFalse(os.path.exists(self.notifications + ".domain-feed"))

    def test_openclaw_task_goes_to_the_openclaw_endpoint(self):
        write_private(self.state, {"version": 1, "links": {}, "results": {}})
        write_private(self.notifications, {"version": 1, "links": {},
                                           "results": {"oc-1": record("oc-1")}})
        status, out, err = self.resolve("oc-1", "fail")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.resolutions(),
                         [{"base": "/api/openclaw/tasks", "id": "oc-1", "body": {"action": "fail"}}])
        self.assertEqual(read(self.notifications)["results"]["oc-1"]["action"], "fail")
        # Results of the state file are not copied into the dispatch file.
        self.assertEqual(set(read(self.notifications)["results"]), {"oc-1"})

        self.values["dispatch_version"] = 1
        self.write_config(self.values)
        write_private(self.notifications, {"results": {"oc-2": record("oc-2")}})
        status, _, err = self.resolve("oc-2", "ack")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.resolutions()[-1]["base"], "/api/v1/dispatches")

    def test_refusals_send_nothing_and_write_nothing(self):
        results = {"feishu-done": record("feishu-done", "ack", confirmed=True),
                   "feishu-open": record("feishu-open")}
        write_private(self.notifications, {"version": 1, "links": {}, "results": results})
        before = text(self.notifications)
        cases = [
            ("feishu-done", "ack", REFUSED),         # not uncertain
            ("feishu-open", "maybe", REFUSED),       # not ack or fail
            ("feishu-none", "ack", REFUSED),         # unknown
            ("../etc", "ack", REFUSED),              # never a path or URL segment
            ("a/b", "ack", REFUSED),
            ("x" * 129, "ack", REFUSED),
            ("", "ack", REFUSED),
        ]
        for task_id, action, expected in cases:
            status, _, err = self.resolve(task_id, action)
            self.assertEqual((status, err), (1, expected + "\n"), task_id)
        self.assertEqual(self.service.requests(), [])
        self.assertEqual(text(self.notifications), before)

    def test_a_service_failure_leaves_the_result_uncertain(self):
        self.service.script("/api/v1/dispatches/*/resolve",
                            [{"status": 409, "body": {"error": "task_conflict"}}], method="POST")
        write_private(self.notifications, {"results": {"feishu-x": record("feishu-x")}})
        before = text(self.notifications)
        status, _, err = self.resolve("feishu-x", "ack")
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith("task_conflict\n"), err)
        self.assertEqual(text(self.notifications), before)

    def test_missing_dispatch_file_is_an_error(self):
        status, _, err = self.resolve("feishu-y", "ack")
        self.assertEqual(status, 1)
        self.assertIn("No such file", err)

    # --- the local batch store ------------------------------------------------------------

    def hold_batch(self, batch_id="b" * 64):
        """A running batch of t1 and t2, both uncertain, as a stopped `run` leaves it."""
        tasks = [{"id": t, "repo": "o/r", "pr_number": 1, "target_session_id": "s",
                  "target_agent_id": "a", "message": "", "status": "leased",
                  "lease_token": "lease-" + t, "lease_until": 0, "updated_at": 0, "attempts": 0}
                 for t in ("t1", "t2")]
        disk = {"version": 1, "latest": {}, "batches": {batch_id: {
            "id": batch_id, "scope": "[]", "deadline_ms": 1, "created_ms": 1, "phase": "running",
            "members": ["t1", "t2"], "opinions": [], "passthrough": True}},
            "tasks": {t["id"]: {"task": t, "batch_id": batch_id, "received": True,
                                "finished": False} for t in tasks}}
        write_private(self.store_file, disk)
        for t in tasks:
            self.write_history(dict(t, message="hello"), batch_id)
        write_private(self.state, {"version": 1, "links": {},
                                   "results": {"t1": record("t1"), "t2": record("t2")}})

    def test_held_task_resolves_its_whole_batch_locally(self):
        self.hold_batch()
        status, out, err = self.resolve("t2", "fail")
        self.assertEqual((status, out), (0, ""), err)
        results = read(self.state)["results"]
        for t in ("t1", "t2"):
            self.assertEqual(results[t]["action"], "fail")
            self.assertTrue(results[t]["confirmed"])
            self.assertEqual(results[t]["error"], "delivery_confirmed_not_delivered")
            self.assertNotIn("resolution", results[t])
            self.assertTrue(read(self.store_file)["tasks"][t]["finished"])
            self.assertEqual(read(self.history_file(t))["result"]["action"], "fail")
        self.assertEqual(self.service.requests(), [])

        # The same answer again is accepted and changes nothing; the other one is refused.
        before = text(self.state)
        self.assertEqual(self.resolve("t1", "fail")[0], 0)
        self.assertEqual(text(self.state), before)
        self.assertEqual(self.resolve("t1", "ack")[2], REFUSED + "\n")

    def test_a_refused_resolution_writes_nothing(self):
        # Nothing is resolved, so no file of the bridge's changes: the state's journal, left by
        # an earlier run, is not folded into its file either.
        self.hold_batch()
        with open(self.state, "rb") as f:
            checkpoint = f.read()
        write_private(self.state + ".journal", "")
        with open(self.state + ".journal", "wb") as f:
            f.write(journal_record(checkpoint, {"results": {"t9": record("t9", "ack")}}))
        before = self.files()
        for action in ("maybe", ""):
            with self.subTest(action=action):
                self.assertEqual(self.resolve("t1", action), (1, "", REFUSED + "\n"))
                after = self.files()
                self.assertEqual([p for p in sorted(set(before) | set(after))
                                  if before.get(p) != after.get(p)], [])

    def test_flag_errors_show_the_usage(self):
        status, _, err = self.bridge("resolve", "-bogus")
        self.assertEqual(status, 1)
        self.assertIn("flag provided but not defined: -bogus", err)
        self.assertIn("Usage of resolve:", err)
        self.assertIn("ack or fail after inspecting the original conversation", err)
        self.assertIn("task id whose outcome has been inspected", err)


if __name__ == "__main__":
    unittest.main()
