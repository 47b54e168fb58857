"""How `bridge run` ends around a delivery: SIGUSR1 lets the delivery finish and be recorded
(exit 0); kill -9 in the middle leaves a batch that the next run never delivers again and never
guesses about; SIGTERM ends with "context canceled"; a maintenance answer of the service ends the
run with status 0."""

import json
import os
import signal
import subprocess
import time
import unittest

from harness import BRIDGE
from sandbox.world import RECEIVED, sha
from test_delivery import DeliveryCase

UNKNOWN = "execution_outcome_unknown"


class Stopping(DeliveryCase):
    def test_drain_lets_a_running_delivery_finish(self):
        self.service.add_tasks(self.handoff("task-1", runtime="hermes"))
        self.helper_script({"execute": {"delay_ms": 2500}})
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.helper_calls("execute"), timeout=20, what="the delivery")
        # While it runs, changes go to the journal beside the store's file.
        journal = self.store_file[:-len(".json")] + ".journal"
        self.assertGreater(os.path.getsize(journal), 0)
        process.send_signal(signal.SIGUSR1)
        self.assertEqual(process.wait(timeout=20), 0)
        lines.join()
        self.assertTrue(self.settled("task-1"))
        self.assertEqual(lines.text(), [])
        # A clean end leaves everything in the file itself, for any reader of it.
        self.assertEqual(os.path.getsize(journal), 0)
        with open(self.store_file) as f:
            disk = json.load(f)
        self.assertIs(disk["tasks"]["task-1"]["finished"], True)
        self.assertEqual(disk["batches"][disk["tasks"]["task-1"]["batch_id"]]["phase"], "done")
        # The state file too: its outcomes went to its journal after the first write, and the
        # clean end folded them in.
        self.assertEqual(os.path.getsize(self.state + ".journal"), 0)
        with open(self.state) as f:
            result = json.load(f)["results"]["task-1"]
        self.assertEqual((result["action"], result["confirmed"]), ("ack", True))

    def test_a_reader_of_standard_error_that_goes_away_drains_the_run(self):
        # The desktop client quits while a delivery runs: the next progress line cannot be
        # written. The delivery finishes and is recorded, and run stops as on SIGUSR1.
        self.service.add_tasks(self.handoff("task-1", runtime="hermes"))
        self.helper_script({"execute": {"delay_ms": 2500}})
        self.world.write_config()
        process = subprocess.Popen([BRIDGE, "-config", self.world.config, "run"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=self.world.env)
        self.processes.append(process)
        self.wait_until(lambda: self.helper_calls("execute"), timeout=20, what="the delivery")
        process.stderr.close()
        self.assertEqual(process.wait(timeout=20), 0)
        self.assertTrue(self.settled("task-1"))

    def test_a_history_file_that_no_longer_reads_holds_no_delivery(self):
        # At start, result recovery reads the history of every held task: one a user damaged
        # is gone around, told once with the file, and the next handoff goes meanwhile.
        # SIGUSR1 still ends the run, and once the file reads again it is no longer told.
        self.service.add_tasks(self.handoff("task-1", runtime="hermes"))
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("task-1"), timeout=20, what="task-1")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)
        path = os.path.join(self.history_dir, sha("task-1") + ".json")
        with open(path) as f:
            good = f.read()
        with open(path, "w") as f:
            f.write("{{{")

        self.service.add_tasks(self.handoff("task-2", pr=2, runtime="hermes"))
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("task-2"), timeout=20, what="task-2")
        [told] = lines.matching("review-journal", "needs_attention")
        self.assertIn(path, told["error"])
        self.assertEqual([c["input"]["id"] for c in self.helper_calls("execute")],
                         ["task-1", "task-2"])
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)
        self.assertEqual(lines.text(), [])
        with open(path) as f:
            self.assertEqual(f.read(), "{{{")

        with open(path, "w") as f:
            f.write(good)
        process, lines = self.run_bridge()
        self.service.add_tasks(self.handoff("task-3", pr=3, runtime="hermes"))
        self.wait_until(lambda: self.settled("task-3"), timeout=20, what="task-3")
        self.assertEqual(lines.matching("review-journal", "needs_attention"), [])
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_a_delivery_cut_by_kill_waits_for_the_user(self):
        self.service.add_tasks(self.handoff("task-1", runtime="hermes"))
        self.helper_script({"execute": {"hang": "before", "hang_max_s": 60}})
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.helper_calls("execute"), timeout=20, what="the delivery")
        process.kill()
        process.wait(timeout=10)
        lines.join()
        self.kill_simulated_agents()
        # The fence written before the runtime was invoked is all that is known.
        fence = self.result("task-1")
        self.assertEqual((fence["action"], fence.get("error", ""), fence["confirmed"]),
                         ("uncertain", "", False))
        self.assertEqual(self.batch_of("task-1")["phase"], "running")
        # That state is in the journal alone: the file still holds the batch as first written.
        with open(self.store_file) as f:
            written = json.load(f)
        self.assertEqual(written["batches"][self.batch_of("task-1")["id"]]["phase"], "waiting")

        self.helper_script({})
        process, lines = self.run_with_channel()
        self.wait_until(lambda: self.batch_of("task-1").get("wait_reason") == UNKNOWN,
                        timeout=60, what="the batch to wait for the user")
        time.sleep(1.5)
        self.assertEqual(len(self.helper_calls("execute")), 1)
        self.assertEqual(self.result("task-1")["action"], "uncertain")

        self.assertEqual(self.ask({"request": "r1", "task": "task-1", "action": "ack"}),
                         {"error": "", "request": "r1"})
        self.wait_until(lambda: self.settled("task-1"), what="the resolution")
        self.assertEqual(len(self.helper_calls("execute")), 1)
        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)
        self.assertEqual(lines.text(), ["context canceled"])

    def test_maintenance_ends_the_run_without_error(self):
        self.values["push_enabled"] = True
        self.service.script("/api/v1/push-ticket",
                            [{"status": 503, "body": {"error": "service_maintenance"}}],
                            method="POST")
        self.service.add_tasks(self.handoff("task-1", runtime="hermes"))
        # The delivery outlasts the ticket request, so the executor's next pass sees the
        # maintenance answer.
        self.helper_script({"execute": {"delay_ms": 1500}})
        process, lines = self.run_bridge()
        self.assertEqual(process.wait(timeout=30), 0)
        lines.join()
        self.assertEqual(lines.text(), [])
        self.assertTrue(self.service.requests(path="/api/v1/push-ticket"))
        self.assertFalse(os.path.exists(self.config + ".lock") and self.lock_held())

    def test_maintenance_seen_by_the_push_worker_ends_an_idle_run(self):
        # Nothing to deliver: the executor sleeps until its next timer when the push ticket,
        # held back for a moment, answers with maintenance.
        self.values["push_enabled"] = True
        self.service.script("/api/v1/push-ticket",
                            [{"status": 503, "body": {"error": "service_maintenance"},
                              "delay_ms": 2000}], method="POST")
        process, lines = self.run_bridge()
        self.assertEqual(process.wait(timeout=20), 0)
        lines.join()
        self.assertEqual(lines.text(), [])
        lines.wait("service", "needs_attention", error="service_maintenance", timeout=1)


if __name__ == "__main__":
    unittest.main()
