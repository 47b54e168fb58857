"""A simulator of the Feishu and Lark open platforms, reached the way the real ones are.

The bridge talks to https://open.feishu.cn and https://open.larksuite.com. In tests it reaches
this simulator instead through the proxy settings of its environment: a CONNECT proxy on
127.0.0.1 sends every tunnel for those two host names to one TLS server whose certificate names
both, signed by the simulator's own authority. `sim.env()` gives the variables to add to the
bridge's environment (HTTPS_PROXY and SSL_CERT_FILE).

    sim = OpenPlatformSim(tmp).start()
    sim.people["+8613800138000"] = "ou_person1"
    sim.groups = [{"chat_id": "oc_team", "name": "Team"}]
    sim.signing["AbCdEfGhIjKlMnOpQr"] = "hook secret"     # this webhook checks signatures
    sim.script("/open-apis/im/v1/messages", [{"status": 503}])
    ... sim.requests(path="/open-apis/bot/v2/hook/*"), sim.messages()
    sim.stop()

Default answers (both hosts alike; the record says which host was asked):
    POST /open-apis/auth/v3/tenant_access_token/internal
                          {"code":0,"tenant_access_token":"t-..."}; with `apps` set, an unknown
                          app id or wrong secret gets {"code":10014}
    POST /open-apis/contact/v3/users/batch_get_id
                          {"code":0,"data":{"user_list":[...]}}, one entry per asked mobile or
                          e-mail, with "user_id" when `people` knows it
    POST /open-apis/im/v1/messages
                          {"code":0,"data":{"message_id":...}}; the same "uuid" twice is
                          delivered once (the second answer names the first message)
    POST /open-apis/bot/v2/hook/<hook>
                          {"code":0,"msg":"success"}; for a hook in `signing`, a body whose
                          "sign" is not the signature of its "timestamp" gets {"code":19021}
    GET  /open-apis/bot/v3/info
                          {"code":0,"bot":{"open_id":"ou_bot..."}}
    GET  /open-apis/im/v1/chats
                          `groups` in pages of "page_size", "page_token" being the next index
`lose_answers = N` delivers the next N messages but drops the connection instead of answering.
`lose_reused_answers = N` does the same to the next N messages that arrive on a kept-alive
connection which already carried a request, as a platform does that closes a connection it
took for idle just as a request came in: the client cannot tell whether the message was taken.
A request to the API without "Authorization: Bearer <a token this simulator issued>" (webhooks
and the token request excepted) gets 400 {"code":99991663}. Scripted answers (the scripted
answer format of sim.service_sim, by path pattern, method and host) come first.

A recorded request is {"seq", "host", "method", "target", "path", "query", "headers", "body",
"json", "reused"}; `delivered` lists the messages the simulator accepted, in order.

As a program: python3 -m sim.open_platform_sim WORK_DIR prints one JSON line {"proxy",
"ca_cert"} and serves until its standard input closes.
"""

import base64
import fnmatch
import hashlib
import hmac
import json
import os
import sys
import threading
import urllib.parse

from sim import certs
from sim.connect_proxy import ConnectProxy
from sim.https_server import Answer, HttpServer
from sim.service_sim import answer_from, _json_answer

HOSTS = ("open.feishu.cn", "open.larksuite.com")
TOKEN_PATH = "/open-apis/auth/v3/tenant_access_token/internal"
HOOK_PREFIX = "/open-apis/bot/v2/hook/"


def signature(timestamp, secret):
    """The custom-bot signature: HMAC-SHA256 keyed by "<timestamp>\\n<secret>" over nothing."""
    key = f"{timestamp}\n{secret}".encode()
    return base64.b64encode(hmac.new(key, b"", hashlib.sha256).digest()).decode()


class OpenPlatformSim:
    def __init__(self, work_dir):
        self.work_dir = str(work_dir)
        os.makedirs(self.work_dir, exist_ok=True)
        self.certs = certs.make_certs(os.path.join(self.work_dir, "open-platform-certs"), HOSTS)
        self._lock = threading.Condition()
        self._scripts = []
        self._records = []
        self._seq = 0
        self._tokens = set()
        self._uuids = {}
        self.delivered = []
        self.apps = None  # {app_id: secret} to check credentials; None accepts any
        self.people = {}  # mobile (as sent) or e-mail -> open id
        self.groups = []  # [{"chat_id", "name"}]
        self.signing = {}  # webhook hook part -> signing secret
        # The next this many accepted messages are delivered but their answer is lost: the
        # connection closes instead, as when a network fails after the platform took a message.
        self.lose_answers = 0
        # The same for the next this many messages that come on a reused connection.
        self.lose_reused_answers = 0
        self._server = HttpServer(handler=self._handle, tls=self.certs, name="open-platform")
        self._proxy = ConnectProxy(route=self._route)

    def start(self):
        self._server.start()
        self._proxy.start()
        return self

    def stop(self):
        self._proxy.stop()
        self._server.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _route(self, target):
        host = target.rsplit(":", 1)[0]
        # Only the two platforms are played here; any other tunnel finds nobody listening.
        return ("127.0.0.1", self._server.port) if host in HOSTS else ("127.0.0.1", 1)

    @property
    def proxy_url(self):
        return self._proxy.url

    @property
    def ca_cert(self):
        return self.certs.ca_cert

    def env(self):
        return {"HTTPS_PROXY": self.proxy_url, "SSL_CERT_FILE": self.ca_cert}

    @property
    def tunnels(self):
        return list(self._proxy.targets)

    # --- scripting -------------------------------------------------------------------------

    def script(self, path, answers, method=None, host=None, times=None):
        if isinstance(answers, dict):
            answers = [answers]
        for spec in answers:
            answer_from(spec)
        with self._lock:
            self._scripts.append({"path": path, "method": method, "host": host,
                                  "answers": list(answers), "times": times, "used": 0})

    def _scripted(self, record):
        with self._lock:
            for script in reversed(self._scripts):
                if script["method"] and script["method"] != record["method"]:
                    continue
                if script["host"] and script["host"] != record["host"]:
                    continue
                if script["times"] is not None and script["used"] >= script["times"]:
                    continue
                if not fnmatch.fnmatchcase(record["path"], script["path"]):
                    continue
                spec = script["answers"][min(script["used"], len(script["answers"]) - 1)]
                script["used"] += 1
                return spec
        return None

    # --- records ---------------------------------------------------------------------------

    def requests(self, path=None, method=None, host=None):
        with self._lock:
            return [r for r in self._records
                    if (path is None or fnmatch.fnmatchcase(r["path"], path))
                    and (method is None or r["method"] == method)
                    and (host is None or r["host"] == host)]

    def wait_for(self, path=None, count=1, timeout=10.0):
        with self._lock:
            ok = self._lock.wait_for(lambda: len(self.requests(path)) >= count, timeout)
        if not ok:
            raise TimeoutError(f"open platform: {count} request(s) for {path} did not arrive")
        return self.requests(path)

    def messages(self):
        """The message and webhook requests, in order."""
        return [r for r in self.requests()
                if r["path"] == "/open-apis/im/v1/messages" or r["path"].startswith(HOOK_PREFIX)]

    def _record(self, request):
        try:
            parsed = json.loads(request.body) if request.body else None
        except ValueError:
            parsed = None
        host = (request.header("Host") or "").rsplit(":", 1)[0]
        with self._lock:
            self._seq += 1
            record = {"seq": self._seq, "host": host, "method": request.method,
                      "target": request.target, "path": request.path,
                      "query": urllib.parse.parse_qs(urllib.parse.urlsplit(request.target).query),
                      "headers": [[k, v] for k, v in request.headers],
                      "body": request.body.decode("utf-8", "replace"), "json": parsed,
                      "reused": request.reused}
            self._records.append(record)
            self._lock.notify_all()
        return record

    # --- the platform ----------------------------------------------------------------------

    def _handle(self, request):
        record = self._record(request)
        spec = self._scripted(record)
        if spec is not None:
            return answer_from(spec)
        body = record["json"] if isinstance(record["json"], dict) else {}
        path, method = record["path"], record["method"]
        if method == "POST" and path == TOKEN_PATH:
            return self._token(body)
        if method == "POST" and path.startswith(HOOK_PREFIX):
            return self._lost(self._webhook(path[len(HOOK_PREFIX):], body, record), record)
        if not self._authorized(request):
            return _json_answer(400, {"code": 99991663, "msg": "invalid access token"})
        if method == "POST" and path == "/open-apis/contact/v3/users/batch_get_id":
            return self._lookup(body)
        if method == "POST" and path == "/open-apis/im/v1/messages":
            return self._lost(self._message(body, record), record)
        if method == "GET" and path == "/open-apis/bot/v3/info":
            return _json_answer(200, {"code": 0, "msg": "ok",
                                      "bot": {"open_id": "ou_bot0001", "app_name": "Pivrex"}})
        if method == "GET" and path == "/open-apis/im/v1/chats":
            return self._chats(record["query"])
        return _json_answer(404, {"code": 404, "msg": "not found"})

    def _lost(self, answer, record):
        with self._lock:
            if answer.status != 200:
                return answer
            if self.lose_answers > 0:
                self.lose_answers -= 1
            elif record["reused"] and self.lose_reused_answers > 0:
                self.lose_reused_answers -= 1
            else:
                return answer
        return Answer(drop=True)

    def _authorized(self, request):
        value = request.header("Authorization") or ""
        with self._lock:
            return value.startswith("Bearer ") and value[len("Bearer "):] in self._tokens

    def _token(self, body):
        app_id, secret = body.get("app_id"), body.get("app_secret")
        if self.apps is not None and self.apps.get(app_id) != secret:
            return _json_answer(200, {"code": 10014, "msg": "app secret invalid"})
        token = "t-" + os.urandom(8).hex()
        with self._lock:
            self._tokens.add(token)
        return _json_answer(200, {"code": 0, "msg": "ok", "tenant_access_token": token,
                                  "expire": 7200})

    def _webhook(self, hook, body, record):
        secret = self.signing.get(hook)
        if secret is not None and body.get("sign") != signature(body.get("timestamp"), secret):
            return _json_answer(200, {"code": 19021, "msg": "sign match fail or timestamp is not"
                                      " within one hour from current time"})
        with self._lock:
            self.delivered.append({"hook": hook, "host": record["host"], "body": body})
        return _json_answer(200, {"code": 0, "msg": "success", "data": {}})

    def _lookup(self, body):
        asked = list(body.get("mobiles") or []) + list(body.get("emails") or [])
        users = []
        for key in asked:
            entry = {"email" if "@" in key else "mobile": key}
            if key in self.people:
                entry["user_id"] = self.people[key]
            users.append(entry)
        return _json_answer(200, {"code": 0, "msg": "success", "data": {"user_list": users}})

    def _message(self, body, record):
        uuid = body.get("uuid")
        with self._lock:
            if uuid and uuid in self._uuids:
                return _json_answer(200, {"code": 0, "msg": "success",
                                          "data": {"message_id": self._uuids[uuid]}})
            message_id = f"om_{len(self.delivered) + 1:04d}"
            if uuid:
                self._uuids[uuid] = message_id
            self.delivered.append({"message_id": message_id, "host": record["host"],
                                   "receive_id_type": record["query"].get("receive_id_type"),
                                   "body": body})
        return _json_answer(200, {"code": 0, "msg": "success",
                                  "data": {"message_id": message_id}})

    def _chats(self, query):
        size = int(query.get("page_size", ["20"])[0])
        start = int(query.get("page_token", ["0"])[0] or 0)
        page = self.groups[start:start + size]
        more = start + size < len(self.groups)
        data = {"items": page, "has_more": more}
        if more:
            data["page_token"] = str(start + size)
        return _json_answer(200, {"code": 0, "msg": "success", "data": data})


def main(argv):
    if len(argv) != 2:
        print("usage: python3 -m sim.open_platform_sim WORK_DIR", file=sys.stderr)
        return 2
    sim = OpenPlatformSim(argv[1]).start()
    print(json.dumps({"proxy": sim.proxy_url, "ca_cert": sim.ca_cert}), flush=True)
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
