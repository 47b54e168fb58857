"""The checks right before a delivery: the agent's session must be reachable (OpenClaw gateway
preflight), every member's binding and route proof must still hold, a binding the user revoked
closes its queued batches, and a batch with nothing for the agent is recorded without invoking
it."""

import signal
import time
import unittest

from sandbox.world import DEVICE, review_comment
from sim import route_proofs as rp
from test_delivery import DeliveryCase


def deleted_comment(comment_id):
    """A review-events message whose only event is not substantive."""
    return rp.compact({"type": "github_pr_event", "events": [{
        "event_type": "pull_request_review_comment", "action": "deleted",
        "comment_id": comment_id, "body": "gone"}]})


class Checks(DeliveryCase):
    def test_preflight_failures_hold_or_fail_the_batch(self):
        # The gateway cannot list sessions: the batch is held and tried again 30 s later.
        self.openclaw_script({"sessions.list": {"exit_code": 1}})
        self.service.add_tasks(self.handoff("held", pr=1))
        process, lines = self.run_bridge()
        code = "openclaw_gateway_session_check_failed"
        self.wait_until(lambda: (self.batch_of("held") or {}).get("wait_reason") == code,
                        timeout=20, what="the hold")
        held_at = time.time() * 1000
        self.assertAlmostEqual(self.batch_of("held")["deadline_ms"], held_at + 30000, delta=3000)
        self.assertIsNone(self.result("held"))  # nothing recorded: the agent was not invoked
        lines.wait("openclaw", "needs_attention", error=code)
        lines.wait("delivery", "waiting", task_id="held", error=code)
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

        # The session is gone for good: the batch fails without invoking the agent.
        self.openclaw_script({"sessions.list": {"sessions": []}})
        self.service.add_tasks(self.handoff("lost", pr=2))
        process, lines = self.run_bridge()
        self.wait_until(lambda: self.settled("lost", "fail"), timeout=20, what="the failure")
        self.assertEqual(self.result("lost")["error"], "original_session_not_found")
        self.assertEqual(self.batch_of("held")["wait_reason"], code)  # still before its time
        self.assertEqual(self.openclaw_deliveries(), [])
        lines.wait("delivery", "fail", task_id="lost", error="original_session_not_found")
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_members_are_checked_again_and_revoked_bindings_close_their_batches(self):
        record_only = self.handoff("quiet", pr=1, message=deleted_comment(1))
        revoked = self.handoff("revoked", pr=2, message=review_comment(2, "fix this"))
        moved = self.handoff("moved", pr=3, message=review_comment(3, "and this"))
        self.service.add_tasks(record_only, revoked, moved)
        process, lines = self.run_bridge()

        # Nothing for the agent: recorded at once without invoking it.
        self.wait_until(lambda: self.settled("quiet"), timeout=20, what="the record")
        quiet = self.result("quiet")
        self.assertEqual((quiet["record_only"], quiet["skip_reason"]), (True, "record_only"))

        # While the two comments are held open (10 s), the user revokes one binding and the
        # other binding moves to another conversation.
        self.wait_until(lambda: self.batch_of("moved") is not None, what="the comments")
        self.bindings.revoke(DEVICE, revoked["binding_id"])
        link = rp.link_for(moved)
        link["session_id"] = "another-session"
        self.bindings.put(link, device=DEVICE)

        self.wait_until(lambda: self.settled("revoked"), timeout=20, what="the deletion")
        self.assertEqual(self.result("revoked")["skip_reason"], "relationship_deleted")
        self.wait_until(lambda: (self.batch_of("moved") or {}).get("wait_reason")
                        == "artifact_binding_mismatch", timeout=20, what="the mismatch")
        lines.wait("delivery", "waiting", task_id="moved", error="artifact_binding_mismatch")
        self.assertIsNone(self.result("moved"))
        self.assertEqual(self.openclaw_deliveries(), [])
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)


if __name__ == "__main__":
    unittest.main()
