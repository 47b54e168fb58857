"""`bridge run` carrying handoffs from the service simulator to a simulated agent and back: claim,
route proof and binding, batch store, delivery through the OpenClaw or runtime-helper simulator,
completion, result recovery and the reply manifest. Real TLS, real SQLite files, real processes.

DeliveryCase is shared by the other test_delivery_* files."""

import hashlib
import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import BRIDGE, TOKEN, UPGRADED, BridgeCase
from sim import openclaw_sim as oc
from sim import route_proofs as rp
from sim.service_sim import ServiceSim

PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                   "no_proxy", "SSL_CERT_DIR")
SIM_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim")
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else "python3"
DEVICE = "device-1"
SPACE = "space-1"
SESSION = "session-1"
CLAIM = "/api/v1/inbox/claim"
RECEIVED = "/api/v1/inbox/received"


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def write_private(path, value):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(value if isinstance(value, str) else json.dumps(value))


def read_json(path, default=None):
    try:
        with open(path) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return default


def note(text):
    """A pass-through message: a JSON object that is no review-events message."""
    return rp.compact({"type": "note", "text": text})


def review_comment(comment_id, body, pr=1):
    """A GitHub review-events message with one substantive review comment."""
    return rp.compact({"type": "github_pr_event", "events": [{
        "event_type": "pull_request_review_comment", "action": "created",
        "comment_id": comment_id, "body": body, "path": "a.go", "line": 3, "side": "RIGHT",
        "pr_number": pr}]})


class StderrLines:
    """Reads a process's standard error line by line while it runs."""

    def __init__(self, process):
        self.lines = []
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

    def _matching(self, module, status, fields):
        return [line for line in self.lines if isinstance(line, dict)
                and (module is None or line.get("module") == module)
                and (status is None or line.get("status") == status)
                and all(line.get(k) == v for k, v in fields.items())]

    def matching(self, module=None, status=None, **fields):
        with self._cond:
            return self._matching(module, status, fields)

    def wait(self, module=None, status=None, count=1, timeout=15, **fields):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = self._matching(module, status, fields)
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {module}/{status} line {fields}; "
                                         f"stderr so far: {self.lines}")
                self._cond.wait(left)

    def text(self):
        with self._cond:
            return [line for line in self.lines if isinstance(line, str)]

    def join(self, timeout=10):
        self._thread.join(timeout)


class DeliveryCase(BridgeCase):
    """A configured bridge home with the service, OpenClaw and runtime-helper simulators, a
    signing key for route proofs and the desktop client's binding store."""

    def setUp(self):
        super().setUp()
        self.service = ServiceSim(os.path.join(self.home, "service"), token=TOKEN).start()
        for name in PROXY_VARIABLES:
            self.env.pop(name, None)
        self.env["SSL_CERT_FILE"] = self.service.ca_cert
        self.key = rp.signing_key(bytes(range(32)))
        manifest = os.path.join(self.home, "manifests", "inst-1.json")
        write_private(manifest, "{}")
        self.values = dict(
            UPGRADED, url=self.service.url, device_id=DEVICE, space_id=SPACE,
            origin_service="pivrex", route_public_key={"x": rp.public_key_b64(self.key)},
            openclaw_bin=os.path.join(SIM_DIR, "openclaw_sim.py"), runtime_node=PYTHON,
            runtime_helper=os.path.join(SIM_DIR, "runtime_helper_sim.py"),
            runtime_manifests={"inst-1": manifest}, timeout_seconds=60)
        self.state = self.config + ".state"
        partition = sha(self.service.url + "\0" + SPACE + "\0" + DEVICE)
        self.store_file = os.path.join(self.state + ".batches", partition, "state.json")
        self.history_dir = os.path.join(self.state + ".history", partition)
        self.bindings = rp.BindingStore(self.state + ".bindings.sqlite").create()
        sims = os.path.join(self.home, "sims")
        os.makedirs(sims)
        self.openclaw_record = os.path.join(sims, "openclaw.jsonl")
        self.helper_record = os.path.join(sims, "helper.jsonl")
        self.env["OPENCLAW_SIM_SCRIPT"] = os.path.join(sims, "openclaw.json")
        self.env["OPENCLAW_SIM_RECORD"] = self.openclaw_record
        self.env["RUNTIME_HELPER_SIM_SCRIPT"] = os.path.join(sims, "helper.json")
        self.env["RUNTIME_HELPER_SIM_RECORD"] = self.helper_record
        self.openclaw_script({})
        self.helper_script({})
        self.channel = None

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        self.kill_simulated_agents()
        if self.channel is not None:
            self.channel.close()
        self.service.stop()
        super().tearDown()

    def kill_simulated_agents(self):
        """Ends simulator processes a killed bridge left behind (only those still running as
        one of this test's simulators)."""
        for path in (self.openclaw_record, self.helper_record):
            for record in oc.read_records(path):
                pid = record.get("pid")
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        cmdline = f.read()
                    if b"_sim.py" in cmdline and os.getpgid(pid) == record.get("pgid"):
                        os.killpg(record["pgid"], signal.SIGKILL)
                except (TypeError, OSError):
                    pass

    # --- simulators ----------------------------------------------------------------------

    def openclaw_script(self, script):
        script = dict(script)
        script.setdefault("sessions.list", {"sessions": [
            {"sessionId": SESSION, "key": "agent:main:" + SESSION, "agentId": "main"}]})
        oc.write_script(self.env["OPENCLAW_SIM_SCRIPT"], script)

    def helper_script(self, script):
        oc.write_script(self.env["RUNTIME_HELPER_SIM_SCRIPT"], script)

    def openclaw_deliveries(self):
        return [r["params"] for r in oc.read_records(self.openclaw_record)
                if r.get("command") == "agent"]

    def helper_calls(self, mode):
        return [r for r in oc.read_records(self.helper_record) if r.get("mode") == mode]

    # --- handoffs ------------------------------------------------------------------------

    def handoff(self, task_id, pr=1, message=None, runtime=None, host="desktop",
                kind="github_comment"):
        """A handoff bound to PR `pr` (its own scope and binding), with a valid route proof and
        its binding stored. Without `runtime` it targets the OpenClaw session."""
        binding = "%032x" % pr
        context = None
        if runtime:
            context = {"runtime": runtime, "instanceId": "inst-1", "profile": "",
                       "conversationRef": SESSION, "sessionRef": SESSION, "host": host}
        task = rp.handoff(task_id, rp.github_pr(pr), binding, session=SESSION,
                          agent="inst-1" if runtime else "main",
                          message=message if message is not None else note(task_id),
                          kind=kind, work_context=context)
        task["route_proof"] = rp.sign_proof(self.key, rp.claims_for(task, self.values))
        self.bindings.put(rp.link_for(task), device=DEVICE)
        return task

    # --- the bridge ----------------------------------------------------------------------

    def run_bridge(self):
        self.write_config(self.values)
        process = self.start("run")
        return process, StderrLines(process)

    def run_with_channel(self):
        """`run --desktop-control` with one end of a socket pair as descriptor 3."""
        self.write_config(self.values)
        mine, theirs = socket.socketpair()
        argv = ["/bin/sh", "-c", 'exec "$@" 3>&%d %d>&-' % (theirs.fileno(), theirs.fileno()),
                "sh", BRIDGE, "-config", self.config, "run", "--desktop-control"]
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=self.env, pass_fds=(theirs.fileno(),))
        theirs.close()
        self.processes.append(process)
        mine.settimeout(30)
        self.channel = mine
        self._replies = b""
        return process, StderrLines(process)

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

    # --- files ---------------------------------------------------------------------------

    def store(self):
        return read_json(self.store_file, {"batches": {}, "tasks": {}})

    def batch_of(self, task_id):
        disk = self.store()
        held = disk["tasks"].get(task_id)
        return disk["batches"].get(held["batch_id"]) if held else None

    def result(self, task_id):
        return (read_json(self.state, {}).get("results") or {}).get(task_id)

    def history(self, task_id):
        return read_json(os.path.join(self.history_dir, sha(task_id) + ".json"), {})

    def manifest(self, batch_id):
        return read_json(self.state + ".reply-manifests/" + batch_id + ".json")

    def complete_receipt(self, batch_id):
        """What the reply tool writes when the agent calls complete without replies."""
        write_private(self.state + ".reply-receipts/" + batch_id + ".json",
                      {"version": 1, "batch_id": batch_id, "complete": True, "operations": {}})

    def settled(self, task_id, action="ack"):
        result = self.result(task_id)
        batch = self.batch_of(task_id)
        return bool(result and result["action"] == action and result["confirmed"]
                    and batch and batch["phase"] == "done")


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
        manifest = self.manifest(batch["id"])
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


if __name__ == "__main__":
    unittest.main()
