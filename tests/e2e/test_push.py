"""End-to-end tests of the push channel: `bridge run` against the service simulator (the push
ticket) and the push simulator (the WebSocket endpoint), with real TLS and real signals."""

import json
import os
import signal
import threading
import time
import unittest

from harness import TOKEN, UPGRADED, BridgeCase
from sim.connect_proxy import ConnectProxy
from sim.https_server import HttpServer
from sim.push_sim import PushSim
from sim.service_sim import ServiceSim

PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                   "no_proxy", "SSL_CERT_DIR")
TICKET_TOKEN = "push-ticket-token"


class StderrLines:
    """Reads a process's standard error line by line while it runs."""

    def __init__(self, process):
        self.lines = []  # every line, parsed when it is JSON, else the text
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(process.stderr,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for text in stream:
            text = text.rstrip("\n")
            try:
                line = json.loads(text)
            except ValueError:
                line = text
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()

    def matching(self, module, status=None, **fields):
        with self._cond:
            return [line for line in self.lines if isinstance(line, dict)
                    and line.get("module") == module
                    and (status is None or line.get("status") == status)
                    and all(line.get(k) == v for k, v in fields.items())]

    def wait(self, module, status=None, count=1, timeout=10, **fields):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [line for line in self.lines if isinstance(line, dict)
                         and line.get("module") == module
                         and (status is None or line.get("status") == status)
                         and all(line.get(k) == v for k, v in fields.items())]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"no {module}/{status} line {fields}; stderr so far: {self.lines}")
                self._cond.wait(left)

    def join(self, timeout=10):
        self._thread.join(timeout)


class PushCase(BridgeCase):
    def setUp(self):
        super().setUp()
        self.service = ServiceSim(os.path.join(self.home, "service"), token=TOKEN,
                                  names=["push.test"]).start()
        self.push_server = HttpServer(tls=self.service.certs, name="push")
        self.push = PushSim(self.push_server)
        self.push.accept_token(TICKET_TOKEN)
        self.push_server.start()
        for name in PROXY_VARIABLES:
            self.env.pop(name, None)
        self.env["SSL_CERT_FILE"] = self.service.ca_cert
        self.proxy = None

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        if self.proxy is not None:
            self.proxy.stop()
        self.push_server.stop()
        self.service.stop()
        super().tearDown()

    def serve_ticket(self, url=None, expires_in=3600, signal_version=1):
        """The service hands out tickets for the push simulator."""
        self.service.script("/api/v1/push-ticket", [{"body": {
            "url": url or self.push_server.url,
            "token": TICKET_TOKEN,
            "connectionExpiresAt": int(time.time()) + expires_in,
            "signalPushVersion": signal_version,
        }}], method="POST")

    def run_bridge(self, **config):
        values = dict(UPGRADED, url=self.service.url, push_enabled=True)
        values.update(config)
        self.write_config(values)
        process = self.start("run")
        return process, StderrLines(process)

    def finish(self, process, lines, sig):
        process.send_signal(sig)
        process.wait(timeout=15)
        lines.join()
        return process.returncode


class PushRunTest(PushCase):
    def test_connects_with_the_ticket_and_reconnects_after_a_close(self):
        self.serve_ticket()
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
        self.serve_ticket()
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
        self.serve_ticket()
        self.push.script_connect({"status": 401}, {})
        process, lines = self.run_bridge()
        retry = lines.wait("push", "reconnecting")[0]
        self.assertEqual(retry["error"], "push_http_401")
        lines.wait("push", "connected", timeout=10)
        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)

    def test_the_push_host_is_reached_through_the_environments_proxy(self):
        self.proxy = ConnectProxy(route=("127.0.0.1", self.push_server.port)).start()
        self.env["HTTPS_PROXY"] = self.proxy.url
        self.serve_ticket(url="https://push.test")
        process, lines = self.run_bridge()
        lines.wait("push", "connected")
        self.assertEqual(self.proxy.targets, ["push.test:443"])
        self.assertEqual(self.push.wait_peer(0).request.header("Host"), "push.test")
        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)

    def test_drain_ends_a_connected_run_without_reconnecting(self):
        self.serve_ticket()
        process, lines = self.run_bridge()
        lines.wait("push", "connected")
        peer = self.push.wait_peer(0)
        self.assertEqual(self.finish(process, lines, signal.SIGUSR1), 0)
        peer.wait_ended()
        self.assertEqual(lines.matching("push", "reconnecting"), [])
        self.assertEqual(len(self.push.upgrades), 1)

    def test_a_bad_ticket_is_retried_and_the_bridge_stays_up(self):
        self.serve_ticket(url=self.push_server.url + "/")
        process, lines = self.run_bridge()
        retry = lines.wait("push", "reconnecting")[0]
        self.assertEqual(retry["error"], "invalid_push_origin")
        self.assertNotIn("phase", retry)
        self.assertEqual(self.push.upgrades, [])
        self.assertIsNone(process.poll())
        self.assertEqual(self.finish(process, lines, signal.SIGTERM), 1)

    def test_a_changed_message_makes_run_claim_at_once(self):
        self.serve_ticket()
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


if __name__ == "__main__":
    unittest.main()
