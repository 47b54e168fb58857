"""A simulator of the collaboration service: its HTTPS API on 127.0.0.1.

It makes its own certificate authority and server certificate at start (clients trust it
through SSL_CERT_FILE=<ca_cert>), serves the service's endpoints with plausible default
answers, lets a test script any answer, and records every request.

In Python:

    sim = ServiceSim(tmp).start()
    sim.add_tasks({"id": "t1", "message": "hi", ...})
    sim.script("/api/v1/inbox/claim", [{"status": 503, "body": {"error": "service_maintenance"}}])
    ... sim.url, sim.ca_cert, sim.requests(), sim.wait_for(path="/api/v1/inbox/received")
    sim.stop()

`sim.on_request`, when set, is called with each recorded request before it is answered, on the
server's thread (the kill matrix looks at the client's files at that moment).

As a program (for C++ tests, benchmarks and the sandbox):

    python3 -m sim.service_sim WORK_DIR [--token T] [--name HOST ...] [--script FILE]

prints one JSON line {"url", "port", "control", "ca_cert", "log"} and serves until its standard
input closes or it gets SIGTERM/SIGINT. "control" is a plain-HTTP endpoint on 127.0.0.1 that
scripts the simulator (see CONTROL below); every service request is also appended to "log"
(JSON lines) as it arrives.

Answers. A scripted answer is a JSON object:
    status      HTTP status (default 200)
    headers     [[name, value], ...]
    body        any JSON value, sent as compact JSON
    text        a body sent as this text instead (no Content-Type added)
    size        pad the JSON object `body` (default {}) with a member "pad" so that the whole body
                is exactly this many bytes
    malformed   true: send a cut-off JSON text
    redirect    send 302 (or `status` when it is 3xx) with this Location
    delay_ms    wait this long before answering
    drop        true: close the connection without answering
    close       true: answer with "Connection: close"
A script belongs to a method (or any) and a path pattern (fnmatch on the path without query);
its answers are used in turn, the last one repeating; "times": N makes a script lapse after N
answers so the defaults come back. The newest matching script wins.

Default behaviour (no script):
    POST /api/v1/inbox/claim       hands out up to the body's `limit` (50) tasks queued with
                                   add_tasks, adding lease_token/lease_until/status when absent:
                                   {"items": [...]}
    POST /api/v1/inbox/received    records `ids`; {"ok": true}
    GET  /api/v1/inbox/status      {"openclaw": <tasks queued>, "collaboration": <pending
                                   review work>, "feishu": false}
    POST /api/v1/push-ticket       {"url", "token", "connectionExpiresAt", "signalPushVersion"}
    POST /api/openclaw/tasks/<id>/resolve, /api/v1/dispatches/<id>/resolve
                                   records the resolution; {"ok": true}
    POST /api/collaboration/v1/device/pending
                                   {"items", "closed", "missing", "active"} as set by
                                   set_pending (empty lists by default)
    POST /api/collaboration/v1/spaces/<round>/feedback/<feedback>/received|result
                                   records it; {"ok": true}
    anything else                  404 {"error": "not_found"}
With --token, a request without "Authorization: Bearer <token>" gets 401 {"error":
"unauthorized"} (scripted answers come first).

CONTROL (plain HTTP, JSON bodies):
    POST /script    {"path", "method"?, "answers": [...], "times"?}   adds a script
    POST /tasks     {"tasks": [...]}                                   queues tasks to claim
    POST /pending   {"items", "closed", "missing", "active"}          sets the pending answer
    POST /reset     clears scripts, queued tasks, records and the request log
    GET  /requests?after=SEQ&path=PATTERN&method=M&count=N&wait_ms=T
                    waits (at most T ms, default 5000) until N requests (default 1) with a
                    sequence number above SEQ match, and answers {"requests": [...],
                    "complete": bool}
    GET  /state     {"received_ids", "resolutions", "feedback", "queued", "claimed"}
A recorded request is {"seq", "method", "target", "path", "query", "headers": [[n, v]],
"body" (text, invalid UTF-8 replaced), "json" (the parsed body or null), "client_port"}.
"""

import argparse
import fnmatch
import json
import os
import re
import signal
import sys
import threading
import time
import urllib.parse

try:
    from . import certs
    from .https_server import Answer, HttpServer
except ImportError:  # run as a script from tests/sim
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from sim import certs
    from sim.https_server import Answer, HttpServer

_FEEDBACK = re.compile(r"^/api/collaboration/v1/spaces/([^/]+)/feedback/([^/]+)/(received|result)$")
_RESOLVE = re.compile(r"^(/api/openclaw/tasks|/api/v1/dispatches)/([^/]+)/resolve$")


def _compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def answer_from(spec):
    """Turns a scripted answer (a dict as described above) into an https_server.Answer."""
    spec = dict(spec or {})
    status = int(spec.get("status", 200))
    headers = [tuple(h) for h in spec.get("headers", [])]
    names = {name.lower() for name, _ in headers}
    body = b""
    if "redirect" in spec:
        if not 300 <= status <= 399:
            status = 302
        headers.append(("Location", spec["redirect"]))
        body = spec.get("text", "moved").encode()
    elif spec.get("malformed"):
        body = b'{"items":[{"id":"cut'
    elif "text" in spec:
        body = spec["text"].encode()
    elif "size" in spec:
        value = dict(spec.get("body") or {})
        value["pad"] = ""
        room = int(spec["size"]) - len(_compact(value).encode())
        if room < 0:
            raise ValueError(f"size {spec['size']} is smaller than the body")
        value["pad"] = "x" * room
        body = _compact(value).encode()
    elif "body" in spec:
        body = _compact(spec["body"]).encode()
    if body and "text" not in spec and "redirect" not in spec and "content-type" not in names:
        headers.append(("Content-Type", "application/json"))
    return Answer(status=status, headers=headers, body=body,
                  delay=float(spec.get("delay_ms", 0)) / 1000.0,
                  drop=bool(spec.get("drop")), close=bool(spec.get("close")))


def _json_answer(status, value):
    return Answer(status=status, headers=[("Content-Type", "application/json")],
                  body=_compact(value).encode())


class _Script:
    def __init__(self, method, pattern, answers, times):
        self.method = method
        self.pattern = pattern
        self.answers = list(answers) or [{}]
        self.times = times
        self.used = 0

    def matches(self, request):
        if self.method and self.method != request.method:
            return False
        if self.times is not None and self.used >= self.times:
            return False
        return fnmatch.fnmatchcase(request.path, self.pattern)

    def next(self):
        spec = self.answers[min(self.used, len(self.answers) - 1)]
        self.used += 1
        return spec


class ServiceSim:
    def __init__(self, work_dir, token=None, names=(), name="service"):
        self.work_dir = str(work_dir)
        os.makedirs(self.work_dir, exist_ok=True)
        self.token = token
        self.certs = certs.make_certs(os.path.join(self.work_dir, "service-certs"), list(names))
        self.log_path = os.path.join(self.work_dir, "service-requests.jsonl")
        self._lock = threading.Condition()
        self._scripts = []
        self._records = []
        self._seq = 0
        self._queued = []
        self._claimed = []
        self._received_ids = []
        self._resolutions = []
        self._feedback = []
        self._pending = {"items": [], "closed": [], "missing": [], "active": []}
        self._tickets = 0
        # Called with the tasks after each add_tasks (also through the control endpoint), so a
        # push channel beside the simulator can announce them.
        self.on_tasks = None
        # Called with each recorded request before it is answered (on the server's thread), so
        # a test can look at the client's files at that very moment.
        self.on_request = None
        self._server = HttpServer(handler=self._handle, tls=self.certs, name=name)
        self._control = HttpServer(handler=self._handle_control, name=name + "-control")

    # --- life ------------------------------------------------------------------------------

    def start(self):
        open(self.log_path, "w").close()
        self._server.start()
        self._control.start()
        return self

    def stop(self):
        self._control.stop()
        self._server.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return self._server.url

    @property
    def port(self):
        return self._server.port

    @property
    def control_url(self):
        return self._control.url

    @property
    def ca_cert(self):
        return self.certs.ca_cert

    # --- scripting -------------------------------------------------------------------------

    def script(self, path, answers, method=None, times=None):
        """Answers requests whose path matches `path` (fnmatch) with `answers` in turn."""
        if isinstance(answers, dict):
            answers = [answers]
        for spec in answers:
            answer_from(spec)  # refuse a bad script now, not at request time
        with self._lock:
            self._scripts.append(_Script(method, path, answers, times))

    def add_tasks(self, *tasks):
        with self._lock:
            self._queued.extend(tasks)
        if self.on_tasks is not None:
            self.on_tasks(tasks)

    def set_pending(self, pending):
        with self._lock:
            self._pending = dict(pending)

    def reset(self):
        with self._lock:
            self._scripts.clear()
            self._records.clear()
            self._queued.clear()
            self._claimed.clear()
            self._received_ids.clear()
            self._resolutions.clear()
            self._feedback.clear()
            self._pending = {"items": [], "closed": [], "missing": [], "active": []}
            open(self.log_path, "w").close()

    # --- records ---------------------------------------------------------------------------

    def requests(self, path=None, method=None, after=0):
        with self._lock:
            return [r for r in self._records if self._selected(r, path, method, after)]

    def wait_for(self, path=None, method=None, count=1, after=0, timeout=5.0):
        """Waits until `count` matching requests arrived; returns them or raises TimeoutError."""
        with self._lock:
            def enough():
                return len([r for r in self._records
                            if self._selected(r, path, method, after)]) >= count
            if not self._lock.wait_for(enough, timeout):
                raise TimeoutError(f"service: {count} request(s) for {path} did not arrive")
            return [r for r in self._records if self._selected(r, path, method, after)]

    def state(self):
        with self._lock:
            return {"received_ids": list(self._received_ids),
                    "resolutions": list(self._resolutions),
                    "feedback": list(self._feedback),
                    "queued": [t.get("id") for t in self._queued],
                    "claimed": [t.get("id") for t in self._claimed]}

    @staticmethod
    def _selected(record, path, method, after):
        if record["seq"] <= after:
            return False
        if method and record["method"] != method:
            return False
        return path is None or fnmatch.fnmatchcase(record["path"], path)

    def _record(self, request):
        try:
            parsed = json.loads(request.body) if request.body else None
        except ValueError:
            parsed = None
        with self._lock:
            self._seq += 1
            record = {
                "seq": self._seq,
                "method": request.method,
                "target": request.target,
                "path": request.path,
                "query": urllib.parse.urlsplit(request.target).query,
                "headers": [[k, v] for k, v in request.headers],
                "body": request.body.decode("utf-8", "replace"),
                "json": parsed,
                "client_port": request.client_port,
                "time": time.time(),
            }
            self._records.append(record)
            with open(self.log_path, "a") as log:
                log.write(_compact(record) + "\n")
            self._lock.notify_all()
        return record

    # --- the service -----------------------------------------------------------------------

    def _handle(self, request):
        record = self._record(request)
        if self.on_request is not None:
            self.on_request(record)
        with self._lock:
            scripted = next((s for s in reversed(self._scripts) if s.matches(request)), None)
            spec = scripted.next() if scripted else None
        if spec is not None:
            return answer_from(spec)
        if self.token is not None and request.header("Authorization") != f"Bearer {self.token}":
            return _json_answer(401, {"error": "unauthorized"})
        return self._default(request, record["json"])

    def _default(self, request, body):
        path, method = request.path, request.method
        body = body if isinstance(body, dict) else {}
        if method == "POST" and path == "/api/v1/inbox/claim":
            limit = body.get("limit", 50)
            limit = limit if isinstance(limit, int) and limit > 0 else 50
            now = int(time.time())
            with self._lock:
                taken, self._queued = self._queued[:limit], self._queued[limit:]
                items = []
                for task in taken:
                    task = dict(task)
                    task.setdefault("lease_token", f"lease-{task.get('id', '')}")
                    task.setdefault("lease_until", now + 600)
                    task.setdefault("status", "leased")
                    items.append(task)
                self._claimed.extend(items)
            return _json_answer(200, {"items": items})
        if method == "POST" and path == "/api/v1/inbox/received":
            ids = body.get("ids")
            with self._lock:
                self._received_ids.extend(ids if isinstance(ids, list) else [])
            return _json_answer(200, {"ok": True})
        if method == "GET" and path == "/api/v1/inbox/status":
            with self._lock:
                waiting = bool(self._queued)
                review = bool(self._pending.get("items"))
            return _json_answer(200, {"openclaw": waiting, "collaboration": review,
                                      "feishu": False})
        if method == "POST" and path == "/api/v1/push-ticket":
            with self._lock:
                self._tickets += 1
                ticket = self._tickets
            return _json_answer(200, {"url": self.url, "token": f"ticket-{ticket}",
                                      "connectionExpiresAt": int(time.time()) + 3600,
                                      "signalPushVersion": 1})
        resolve = _RESOLVE.match(path)
        if method == "POST" and resolve:
            with self._lock:
                self._resolutions.append({"base": resolve.group(1), "id": resolve.group(2),
                                          "body": body})
            return _json_answer(200, {"ok": True})
        if method == "POST" and path == "/api/collaboration/v1/device/pending":
            with self._lock:
                return _json_answer(200, dict(self._pending))
        feedback = _FEEDBACK.match(path)
        if method == "POST" and feedback:
            with self._lock:
                self._feedback.append({"round": feedback.group(1), "feedback": feedback.group(2),
                                       "kind": feedback.group(3), "body": body})
            return _json_answer(200, {"ok": True})
        return _json_answer(404, {"error": "not_found"})

    # --- the control endpoint --------------------------------------------------------------

    def _handle_control(self, request):
        try:
            body = json.loads(request.body) if request.body else {}
            path, method = request.path, request.method
            if method == "POST" and path == "/script":
                self.script(body["path"], body.get("answers") or [body.get("answer", {})],
                            method=body.get("method"), times=body.get("times"))
                return _json_answer(200, {"ok": True})
            if method == "POST" and path == "/tasks":
                self.add_tasks(*body.get("tasks", []))
                return _json_answer(200, {"ok": True})
            if method == "POST" and path == "/pending":
                self.set_pending(body)
                return _json_answer(200, {"ok": True})
            if method == "POST" and path == "/reset":
                self.reset()
                return _json_answer(200, {"ok": True})
            if method == "GET" and path == "/requests":
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(request.target).query)
                first = lambda key, default: query.get(key, [default])[0]
                args = dict(path=first("path", None), method=first("method", None),
                            after=int(first("after", "0")))
                count = int(first("count", "1"))
                try:
                    found = self.wait_for(count=count,
                                          timeout=int(first("wait_ms", "5000")) / 1000.0, **args)
                    complete = True
                except TimeoutError:
                    found, complete = self.requests(**args), False
                return _json_answer(200, {"requests": found, "complete": complete})
            if method == "GET" and path == "/state":
                return _json_answer(200, self.state())
            return _json_answer(404, {"error": "not_found"})
        except (KeyError, TypeError, ValueError) as err:
            return _json_answer(400, {"error": "bad_control_request", "detail": str(err)})


def main(argv=None):
    parser = argparse.ArgumentParser(description="collaboration service simulator")
    parser.add_argument("work_dir")
    parser.add_argument("--token", help="bearer token the default endpoints require")
    parser.add_argument("--name", action="append", default=[],
                        help="extra host name or address for the certificate")
    parser.add_argument("--script", help="JSON file: a list of {path, method?, answers, times?}")
    args = parser.parse_args(argv)

    sim = ServiceSim(args.work_dir, token=args.token, names=args.name)
    if args.script:
        with open(args.script) as f:
            for entry in json.load(f):
                sim.script(entry["path"], entry["answers"], method=entry.get("method"),
                           times=entry.get("times"))
    sim.start()
    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(_compact({"url": sim.url, "port": sim.port, "control": sim.control_url,
                    "ca_cert": sim.ca_cert, "log": sim.log_path}), flush=True)
    stop.wait()
    sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
