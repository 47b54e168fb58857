"""An outcome the bridge cannot know: a runtime helper that exits non-zero during a delivery makes
the batch "uncertain", holds its scope, and waits for the user, who settles it through descriptor 3
of `run --desktop-control` or, with `run` stopped, through `bridge resolve`."""

import os
import signal
import unittest

from test_delivery import DeliveryCase

UNKNOWN = "execution_outcome_unknown"


class UncertainOutcome(DeliveryCase):
    def setUp(self):
        super().setUp()
        # The first delivery ends with the helper failing after it may have delivered.
        self.helper_script({"execute": [{"exit_code": 1}, {}]})

    def wait_uncertain(self, task_id):
        self.wait_until(lambda: (self.batch_of(task_id) or {}).get("wait_reason") == UNKNOWN,
                        timeout=20, what=task_id + " to wait for the user")
        result = self.result(task_id)
        self.assertEqual((result["action"], result["error"], result["confirmed"]),
                         ("uncertain", UNKNOWN, False))
        self.assertEqual(self.batch_of(task_id)["phase"], "running")

    def test_resolved_through_descriptor_three(self):
        a1, a2 = self.handoff("a1", pr=1, runtime="hermes"), self.handoff("a2", pr=1,
                                                                          runtime="hermes")
        b1 = self.handoff("b1", pr=2, runtime="hermes")
        self.service.add_tasks(a1, a2, b1)
        process, lines = self.run_with_channel()

        self.wait_uncertain("a1")
        lines.wait("delivery", "uncertain", task_id="a1", error=UNKNOWN)
        # The scope is held; another scope is not.
        self.wait_until(lambda: self.settled("b1"), timeout=20, what="b1")
        self.wait_until(lambda: self.batch_of("a2").get("wait_reason")
                        == "previous_batch_needs_review", what="a2 to be held")
        self.assertEqual([c["input"]["id"] for c in self.helper_calls("execute")], ["a1", "b1"])

        replies = [
            ({"request": "r0", "task": "a1", "action": "resolve"}, "invalid_resolution"),
            ({"request": "r1", "task": "nobody", "action": "fail"},
             "no_uncertain_task_or_invalid_resolution"),
            ({"request": "r2", "task": "a1", "action": "ack"}, ""),
            # The same answer again changes nothing and is accepted.
            ({"request": "r3", "task": "a1", "action": "ack"}, ""),
            ({"request": "r4", "task": "a1", "action": "fail"},
             "no_uncertain_task_or_invalid_resolution"),
        ]
        # A review wake gets no reply: the next reply belongs to the next request.
        self.channel.sendall(b'{"request":"w","task":"browser-review","action":"review-wake"}\n')
        for request, error in replies:
            with self.subTest(request=request):
                self.assertEqual(self.ask(request), {"error": error,
                                                     "request": request["request"]})

        self.wait_until(lambda: self.settled("a1"), what="a1 to be settled")
        self.assertEqual(self.history("a1")["result"]["action"], "ack")
        # a2 goes once a1's replies are accounted for.
        self.complete_receipt(self.batch_of("a1")["id"])
        self.wait_until(lambda: self.settled("a2"), timeout=15, what="a2")
        self.assertEqual([c["input"]["id"] for c in self.helper_calls("execute")],
                         ["a1", "b1", "a2"])
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_resolved_with_run_stopped(self):
        self.service.add_tasks(self.handoff("a1", runtime="hermes"),
                               self.handoff("a2", runtime="hermes"))
        process, lines = self.run_bridge()
        self.wait_uncertain("a1")
        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)
        self.assertEqual(lines.text(), ["context canceled"])

        self.assertEqual(self.bridge("resolve", "-task", "a1", "-action", "fail"), (0, "", ""))
        result = self.result("a1")
        self.assertEqual((result["action"], result["confirmed"], result["error"]),
                         ("fail", True, "delivery_confirmed_not_delivered"))

        # The next run closes the batch, and the scope goes on without a receipt from the agent:
        # the batch certainly never reached it.
        self.helper_script({})
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("a2"), timeout=20, what="a2")
        self.assertEqual(self.batch_of("a1")["phase"], "done")
        self.assertEqual([c["input"]["id"] for c in self.helper_calls("execute")], ["a1", "a2"])
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_a_delivery_cut_by_the_time_limit_is_uncertain_and_holds_its_scope(self):
        self.values["timeout_seconds"] = 2
        self.helper_script({"execute": {"hang": "before", "hang_max_s": 30}})
        self.service.add_tasks(self.handoff("a1", runtime="hermes"),
                               self.handoff("a2", runtime="hermes"))
        process, lines = self.run_bridge()
        self.wait_uncertain("a1")
        self.wait_until(lambda: self.batch_of("a2").get("wait_reason")
                        == "previous_batch_needs_review", what="a2 to be held")
        # The helper's process group was killed with the delivery.
        [call] = self.helper_calls("execute")
        self.wait_until(lambda: not os.path.exists("/proc/%d" % call["pid"])
                        or open("/proc/%d/stat" % call["pid"]).read().split(")")[1].split()[0]
                        == "Z", what="the helper to be killed")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)


if __name__ == "__main__":
    unittest.main()
