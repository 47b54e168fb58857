"""End-to-end tests of the push channel: `bridge run` against the service simulator (the push
ticket) and the push simulator (the WebSocket endpoint), with real TLS and real signals."""

import os
import signal
import subprocess
import time
import unittest

from harness import BRIDGE, TOKEN, UPGRADED, BridgeCase
from sandbox.lines import StderrLines
from sandbox.world import TICKET_TOKEN, Sandbox
from sim.connect_proxy import ConnectProxy

# The test-only library whose system name lookup never answers for one name (built with the
# tests, beside the binary).
STALLED_LOOKUP = os.environ.get("BRIDGE_STALLED_LOOKUP") or os.path.join(
    os.path.dirname(os.path.abspath(BRIDGE)), "libstalled_lookup.so")


class PushCase(BridgeCase):
    """A bridge home inside a sandbox with the push channel: the service simulator (which also
    answers for push.test) hands out tickets for the push simulator from the start."""

    def setUp(self):
        super().setUp()
        self.world = Sandbox(self.home, env=self.env, push=True,
                             service_names=["push.test"]).start()
        self.service, self.push = self.world.service, self.world.push
        self.proxy = None

    def tearDown(self):
        self.world.stop()
        if self.proxy is not None:
            self.proxy.stop()
        super().tearDown()

    def run_bridge(self, **config):
        """`run` with push enabled and `config` over the upgraded configuration."""
        values = dict(UPGRADED, url=self.service.url, push_enabled=True)
        values.update(config)
        self.world.write_config(values)
        process = self.start("run")
        return process, StderrLines(process)

    def finish(self, process, lines, sig):
        process.send_signal(sig)
        process.wait(timeout=15)
        lines.join()
        return process.returncode


class PushRunTest(PushCase):
    def test_connects_with_the_ticket_and_reconnects_after_a_close(self):
        process, lines = self.run_bridge()
        lines.wait("push", "connected")
        lines.wait("signal-push", "connected")
        peer = self.push.wait_peer(0)
        self.assertEqual(peer.request.header("Authorization"), f"Bearer {TICKET_TOKEN}")
        self.assertEqual(peer.request.target, "/connect")
        ticket = self.service.wait_for(path="/api/v1/push-ticket", method="POST")[0]
        self.assertEqual(dict((k.lower(), v) for k, v in ticket["headers"])["authorization"],
                         f"Bearer {TOKEN}")
        self.assertEqual(ticket["json"], {"signalPushVersion": 1})

        started = int(time.time() * 1000)
        peer.close(1001)
        retry = lines.wait("push", "reconnecting")[0]
        self.assertEqual(retry["error"], "push_closed_1001")
        self.assertEqual(retry["phase"], "stream")
        self.assertEqual(retry["retry_attempt"], 1)
        self.assertGreaterEqual(retry["retry_started_at"], started - 1000)
        self.assertGreaterEqual(retry["next_retry_at"] - retry["retry_started_at"], 1000)
        self.assertLess(retry["next_retry_at"] - retry["retry_started_at"], 2500)
        self.assertIn("connection_ms", retry)
        self.push.wait_peer(1, timeout=10)
        lines.wait("push", "connected", count=2)

        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)
        self.assertIn("context canceled", [l for l in lines.lines if isinstance(l, str)])

    def test_required_push_is_blocked_for_good_by_a_refused_upgrade(self):
        self.push.script_connect({"status": 401})
        process, lines = self.run_bridge(push_required=True)
        blocked = lines.wait("push", "blocked")[0]
        self.assertEqual(blocked["error"], "push_http_401")
        self.assertEqual(blocked["phase"], "handshake")
        self.assertIn("duration_ms", blocked)
        self.assertNotIn("connection_ms", blocked)
        time.sleep(2.5)  # longer than the first back-off with its jitter
        self.assertEqual(len(self.push.upgrades), 1)
        self.assertEqual(lines.matching("push", "reconnecting"), [])
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)

    def test_a_refused_upgrade_is_retried_when_push_is_not_required(self):
        self.push.script_connect({"status": 401}, {})
        process, lines = self.run_bridge()
        retry = lines.wait("push", "reconnecting")[0]
        self.assertEqual(retry["error"], "push_http_401")
        lines.wait("push", "connected", timeout=10)
        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)

    def test_the_push_host_is_reached_through_the_environments_proxy(self):
        self.proxy = ConnectProxy(route=("127.0.0.1", self.world.push_server.port)).start()
        self.env["HTTPS_PROXY"] = self.proxy.url
        self.world.serve_ticket(url="https://push.test")
        process, lines = self.run_bridge()
        lines.wait("push", "connected")
        self.assertEqual(self.proxy.targets, ["push.test:443"])
        self.assertEqual(self.push.wait_peer(0).request.header("Host"), "push.test")
        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)

    def test_drain_ends_a_connected_run_without_reconnecting(self):
        process, lines = self.run_bridge()
        lines.wait("push", "connected")
        peer = self.push.wait_peer(0)
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)
        peer.wait_ended()
        self.assertEqual(lines.matching("push", "reconnecting"), [])
        self.assertEqual(len(self.push.upgrades), 1)

    def test_a_bad_ticket_is_retried_and_the_bridge_stays_up(self):
        self.world.serve_ticket(url=self.world.push_server.url + "/")
        process, lines = self.run_bridge()
        retry = lines.wait("push", "reconnecting")[0]
        self.assertEqual(retry["error"], "invalid_push_origin")
        self.assertNotIn("phase", retry)
        self.assertEqual(self.push.upgrades, [])
        self.assertIsNone(process.poll())
        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)

    def test_a_changed_message_makes_run_claim_at_once(self):
        process, lines = self.run_bridge()
        lines.wait("push", "connected")
        peer = self.push.wait_peer(0)
        # Let the collector's first pass (at start and on the connect wake-up) go by.
        time.sleep(1.0)
        before = max([r["seq"] for r in self.service.requests()] + [0])
        peer.send_json({"v": 1, "type": "changed"})
        claim = self.service.wait_for(path="/api/v1/inbox/claim", method="POST", after=before,
                                      timeout=5)
        self.assertEqual(len(claim), 1)
        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)


class PushLookupTest(PushCase):
    """The push host's name lookup never answers (as behind a DNS server that stays silent):
    whatever ends `run` still ends it at once, with the dial in the middle of the lookup."""

    STALLED = "push.stalled.test"

    def run_stalled(self):
        mark = os.path.join(self.home, "lookup-stalled")
        if os.path.exists(mark):
            os.unlink(mark)
        self.env.update(LD_PRELOAD=STALLED_LOOKUP, STALLED_LOOKUP_NAME=self.STALLED,
                        STALLED_LOOKUP_MARK=mark)
        self.world.serve_ticket(url=f"https://{self.STALLED}")
        process, lines = self.run_bridge()
        self.wait_until(lambda: os.path.exists(mark), what="the push dial's name lookup")
        return process, lines

    def ended_within(self, process, seconds):
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
            self.fail(f"run still up {seconds} s after it was told to end")

    def test_signals_end_run_during_the_lookup(self):
        self.assertTrue(os.path.exists(STALLED_LOOKUP), STALLED_LOOKUP)
        for sig, status in ((signal.SIGTERM, 1), (signal.SIGUSR1, 0)):
            with self.subTest(signal=sig.name):
                process, lines = self.run_stalled()
                process.send_signal(sig)
                self.ended_within(process, 3)
                lines.join()
                self.assertEqual(process.returncode, status)
                self.assertEqual(self.push.upgrades, [])

    def test_the_dial_time_out_ends_the_lookup(self):
        process, lines = self.run_stalled()
        retry = lines.wait("push", "reconnecting", timeout=20)[0]
        self.assertEqual((retry["error"], retry["phase"]), ("push_timeout", "dns"))
        self.assertGreaterEqual(retry["duration_ms"], 9000)
        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)


if __name__ == "__main__":
    unittest.main()
