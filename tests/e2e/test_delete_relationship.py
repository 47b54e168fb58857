"""`bridge delete-relationship <binding> <device> <partition>` against files written the way the
desktop client and an earlier run of the bridge leave them."""

import fcntl
import json
import os
import unittest

from harness import BridgeCase
from sandbox.world import DEVICE, sha, write_private
from sim import route_proofs as rp

BINDING = "0123456789abcdef0123456789abcdef"
OTHER_BINDING = "fedcba9876543210fedcba9876543210"
PARTITION = sha("a partition")


class DeleteRelationship(BridgeCase):
    def setUp(self):
        super().setUp()
        self.state = self.config + ".state"
        self.store_file = os.path.join(self.state + ".batches", PARTITION, "state.json")
        self.history_dir = os.path.join(self.state + ".history", PARTITION)
        # No configuration file at all: the command never reads it.
        self.bindings = rp.BindingStore(self.state + ".bindings.sqlite").create()

    def task(self, task_id, binding, number):
        return rp.handoff(task_id, rp.github_pr(number), binding)

    def write_store(self, batches):
        """`batches`: list of (batch id, phase, [tasks]). Also writes each task's history."""
        disk = {"version": 1, "batches": {}, "tasks": {}, "latest": {}}
        for index, (batch_id, phase, tasks) in enumerate(batches):
            disk["batches"][batch_id] = {
                "wait_reason": "previous_batch_in_progress", "id": batch_id,
                "scope": "[]", "deadline_ms": 1000 + index, "created_ms": 1000 + index,
                "phase": phase, "members": [t["id"] for t in tasks], "opinions": [],
                "passthrough": True}
            for t in tasks:
                disk["tasks"][t["id"]] = {"task": t, "batch_id": batch_id, "received": True,
                                          "finished": False}
                history = {"id": t["id"], "payload": t, "received_at": 1700000000,
                           "version": 1, "batch_id": batch_id}
                write_private(os.path.join(self.history_dir, sha(t["id"]) + ".json"),
                              json.dumps(history))
        write_private(self.store_file, json.dumps(disk, indent=2))

    def read(self, path):
        with open(path) as f:
            return json.load(f)

    def history(self, task_id):
        return self.read(os.path.join(self.history_dir, sha(task_id) + ".json"))

    def delete(self, binding=BINDING, device=DEVICE, partition=PARTITION):
        return self.bridge("delete-relationship", binding, device, partition)

    def test_closes_the_queued_batches_of_a_revoked_binding(self):
        mine = self.task("mine", BINDING, 1)
        theirs = self.task("theirs", OTHER_BINDING, 2)
        self.write_store([("a" * 64, "waiting", [mine]), ("b" * 64, "ready", [theirs])])
        self.bindings.revoke(DEVICE, BINDING)

        # The partition in capitals still finds the store, whose directory is lower case.
        status, out, err = self.delete(partition=PARTITION.upper())
        self.assertEqual((status, out, err), (0, "", ""))

        disk = self.read(self.store_file)
        self.assertEqual(disk["batches"]["a" * 64]["phase"], "done")
        self.assertNotIn("wait_reason", disk["batches"]["a" * 64])
        self.assertTrue(disk["tasks"]["mine"]["finished"])
        self.assertEqual(disk["batches"]["b" * 64]["phase"], "ready")
        self.assertFalse(disk["tasks"]["theirs"]["finished"])

        result = self.read(self.state)["results"]["mine"]
        self.assertEqual(result["skip_reason"], "relationship_deleted")
        self.assertEqual(result["error"], "relationship_deleted")
        self.assertEqual(result["action"], "ack")
        self.assertIs(result["confirmed"], True)
        self.assertIs(result["record_only"], True)
        self.assertEqual(self.history("mine")["result"], result)
        self.assertNotIn("theirs", self.read(self.state)["results"])
        for path in (self.state, self.store_file):
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists(self.config))

    def test_refusals_change_nothing(self):
        mine = self.task("mine", BINDING, 1)
        theirs = self.task("theirs", OTHER_BINDING, 2)
        self.write_store([("a" * 64, "waiting", [mine, theirs])])
        with open(self.store_file) as f:
            before = f.read()

        self.assertEqual(self.delete(), (1, "", "relationship_delete_not_fenced\n"))
        self.bindings.revoke(DEVICE, BINDING)
        self.assertEqual(self.delete(), (1, "", "relationship_batch_mismatch\n"))
        with open(self.store_file) as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(self.state))

        os.chmod(self.bindings.path, 0o644)
        self.assertEqual(self.delete(), (1, "", "artifact_storage_permissions\n"))

    def test_arguments_lock_and_state_version(self):
        cases = [
            (["a", "b"], "invalid_relationship_request\n"),
            ([BINDING[:31], DEVICE, PARTITION], "invalid_relationship_request\n"),
            ([BINDING, DEVICE, PARTITION[:63]], "invalid_relationship_request\n"),
            ([BINDING, "dev ice", PARTITION], "invalid_relationship_request\n"),
            ([BINDING, DEVICE, PARTITION, "extra"], "invalid_relationship_request\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.bridge("delete-relationship", *args), (1, "", err))

        self.bindings.revoke(DEVICE, BINDING)
        with open(self.config + ".lock", "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assertEqual(self.delete(), (1, "", "bridge_already_running\n"))
        self.assertEqual(self.delete(), (0, "", ""))  # no store: nothing to close

        write_private(self.state, json.dumps({"version": 2, "links": {}, "results": {}}))
        self.assertEqual(self.delete(), (1, "", "unsupported_data_version\n"))


if __name__ == "__main__":
    unittest.main()
