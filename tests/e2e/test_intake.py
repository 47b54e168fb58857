"""`bridge run` taking handoffs in from the service simulator: route proofs and binding stores
written by the independent helper, claims, waiting diagnostics, deleted relationships and the
immediate next pass after a full page. Real TLS, real SQLite files, a real process."""

import hashlib
import json
import os
import signal
import threading
import time
import unittest

from harness import TOKEN, UPGRADED, BridgeCase
from sim import route_proofs as rp
from sim.service_sim import ServiceSim

PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                   "no_proxy", "SSL_CERT_DIR")
CLAIM = "/api/v1/inbox/claim"
RECEIVED = "/api/v1/inbox/received"
KEY = rp.signing_key(bytes(range(40, 72)))
STRANGER = rp.signing_key(bytes(range(90, 122)))


class ErrLines:
    """Collects the JSON lines a process writes to standard error while it runs."""

    def __init__(self, process):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(process.stderr,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for text in stream:
            try:
                line = json.loads(text)
            except ValueError:
                continue
            with self._lock:
                self.lines.append(line)

    def find(self, **fields):
        with self._lock:
            return [l for l in self.lines if all(l.get(k) == v for k, v in fields.items())]


class IntakeCase(BridgeCase):
    def setUp(self):
        super().setUp()
        self.service = ServiceSim(os.path.join(self.home, "service"), token=TOKEN).start()
        for name in PROXY_VARIABLES:
            self.env.pop(name, None)
        self.env["SSL_CERT_FILE"] = self.service.ca_cert
        self.cfg = dict(UPGRADED, url=self.service.url, device_id="device-1", space_id="space-1",
                        origin_service="pivrex", openclaw_paused=True,
                        route_public_key={"x": rp.public_key_b64(KEY)})
        self.state = self.config + ".state"
        partition = hashlib.sha256("\0".join(
            [self.cfg["url"], self.cfg["space_id"], self.cfg["device_id"]]).encode()).hexdigest()
        self.batch_file = os.path.join(self.state + ".batches", partition, "state.json")
        self.history_dir = os.path.join(self.state + ".history", partition)
        self.bindings = rp.BindingStore(self.state + ".bindings.sqlite").create()

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        self.service.stop()
        super().tearDown()

    def handoff(self, task_id, number, key=KEY):
        """A handoff with a proof signed by `key` and a verified binding holding that proof."""
        binding = f"{number:032x}"
        task = rp.handoff(task_id, rp.github_pr(number), binding)
        task["route_proof"] = rp.sign_proof(key, rp.claims_for(task, self.cfg))
        self.bindings.put(rp.link_for(task), device=self.cfg["device_id"])
        return task

    def run_bridge(self):
        self.write_config(self.cfg)
        process = self.start("run")
        return process, ErrLines(process)

    def drain(self, process):
        process.send_signal(signal.SIGUSR1)
        process.wait(timeout=30)
        return process.returncode

    def acknowledged(self):
        ids = []
        for request in self.service.requests(path=RECEIVED):
            self.assertEqual(list(request["json"]), ["ids"])
            self.assertEqual(len(request["json"]["ids"]), 1)
            ids.extend(request["json"]["ids"])
        return ids

    def history(self, task_id):
        name = hashlib.sha256(task_id.encode()).hexdigest() + ".json"
        with open(os.path.join(self.history_dir, name)) as f:
            return json.load(f)


class IntakeTest(IntakeCase):
    def test_accepted_waiting_and_deleted_handoffs(self):
        good = self.handoff("good", 1)
        forged = self.handoff("forged", 2, key=STRANGER)
        deleted = self.handoff("deleted", 3)
        self.bindings.revoke(self.cfg["device_id"], deleted["binding_id"])
        self.service.add_tasks(good, forged, deleted)

        process, err = self.run_bridge()
        self.service.wait_for(path=RECEIVED, count=2, timeout=20)
        self.wait_until(lambda: err.find(module="delivery", task_id="forged"), timeout=10,
                        what="the waiting diagnostic")
        self.assertEqual(self.drain(process), 0)

        self.assertEqual(sorted(self.acknowledged()), ["deleted", "good"])
        self.assertEqual([(l["status"], l["error"]) for l in err.find(task_id="forged")],
                         [("waiting", "origin_proof_invalid")])
        self.assertEqual(err.find(task_id="deleted", status="waiting"), [])
        with open(self.batch_file) as f:
            disk = json.load(f)
        self.assertEqual(sorted(disk["tasks"]), ["good"])
        self.assertIs(disk["tasks"]["good"]["received"], True)
        self.assertEqual(self.history("good")["batch_id"], disk["tasks"]["good"]["batch_id"])
        result = self.history("deleted")["result"]
        self.assertEqual((result["skip_reason"], result["action"], result["confirmed"]),
                         ("relationship_deleted", "ack", True))
        # The forged handoff was stored as received (before anything looked at it), never
        # acknowledged.
        self.assertEqual(self.history("forged")["payload"]["id"], "forged")

    def test_a_full_page_is_followed_by_another_pass_at_once(self):
        self.service.add_tasks(*[self.handoff(f"t{i}", 100 + i) for i in range(51)])
        process, _ = self.run_bridge()
        # 50, then the one left, without the minute between passes.
        self.service.wait_for(path=RECEIVED, count=51, timeout=60)
        claims = self.service.requests(path=CLAIM)
        self.assertGreaterEqual(len(claims), 2)
        self.assertLess(claims[1]["time"] - claims[0]["time"], 30)
        self.assertEqual(claims[0]["json"]["limit"], 50)
        self.assertEqual(self.drain(process), 0)
        self.assertEqual(sorted(self.acknowledged()), sorted(f"t{i}" for i in range(51)))


if __name__ == "__main__":
    unittest.main()
