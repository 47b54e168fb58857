"""The push side of the collaboration service: the push ticket and the WebSocket endpoint.

    server = HttpServer(tls=certs.make_certs(tmp))
    push = PushSim(server)                  # adds POST /api/v1/push-ticket and GET /connect
    push.script_ticket({"connectionExpiresAt": int(time.time()) + 90}, Answer(503))
    push.script_connect({"status": 401}, {"answer_pings": False})
    with server:
        peer = push.wait_peer(0)            # the first accepted WebSocket connection
        peer.send_text('{"v":1,"type":"changed"}')
        peer.close(1001)                    # close frame with that status
        peer.drop()                         # or: end the TCP connection without a close frame

Tickets: each POST /api/v1/push-ticket takes the next scripted step (the last one repeats once
the script is used up; with no script every ticket is the default). A step is an Answer (sent as
is, for failures) or a dict of members laid over the default ticket:
`{"url": <server origin>, "token": <fresh random>, "connectionExpiresAt": now + 3600,
"signalPushVersion": 1}`. A member set to None is left out.

Connections: each upgrade request takes the next connect step the same way. A step is a dict:
`status` (refuse with this HTTP status instead of upgrading), `answer_pings` (default True),
`send` (messages sent right after the upgrade: text, bytes for a binary message, or a dict sent
as JSON text), `close` (a close status sent after those). An upgrade whose Authorization is not
"Bearer <token of an issued ticket>" (or of one given to accept_token) is refused with 401
whatever the step says.

Written from the WebSocket protocol (RFC 6455) with the standard library only. The server side
never masks its frames and insists that every client frame is masked.
"""

import base64
import hashlib
import json
import os
import secrets
import select
import struct
import threading
import time
import urllib.parse

try:
    from .https_server import Answer
except ImportError:  # run as a script
    from https_server import Answer

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def encode_frame(opcode, payload=b"", fin=True):
    """A server frame (never masked)."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class ProtocolError(Exception):
    pass


def decode_frames(buffer):
    """Splits complete client frames off the front of `buffer`.

    Returns (frames, rest) where each frame is (fin, opcode, payload)."""
    frames = []
    while True:
        if len(buffer) < 2:
            return frames, buffer
        b0, b1 = buffer[0], buffer[1]
        if b0 & 0x70:
            raise ProtocolError("reserved bits set")
        if not b1 & 0x80:
            raise ProtocolError("client frame not masked")
        n = b1 & 0x7F
        pos = 2
        if n == 126:
            if len(buffer) < 4:
                return frames, buffer
            n = struct.unpack("!H", buffer[2:4])[0]
            pos = 4
        elif n == 127:
            if len(buffer) < 10:
                return frames, buffer
            n = struct.unpack("!Q", buffer[2:10])[0]
            pos = 10
        if len(buffer) < pos + 4 + n:
            return frames, buffer
        mask = buffer[pos:pos + 4]
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(buffer[pos + 4:pos + 4 + n]))
        frames.append((bool(b0 & 0x80), b0 & 0x0F, data))
        buffer = buffer[pos + 4 + n:]


class Peer:
    """One accepted WebSocket connection. Every socket operation runs on the connection's own
    thread; the methods queue work for it, so they are safe from any thread."""

    def __init__(self, index, request, step):
        self.index = index
        self.request = request  # the upgrade request (headers, target)
        self.answer_pings = step.get("answer_pings", True)
        self.pings = []  # payloads of the pings received
        self.messages = []  # (opcode, payload) of data messages received
        self.close_received = None  # status of the client's close frame (-1: none given)
        self.connected = threading.Event()
        self.ended = threading.Event()
        self._initial = list(step.get("send", []))
        self._initial_close = step.get("close")
        self._lock = threading.Condition()
        self._outbox = []
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_w, False)

    # --- control, from any thread ------------------------------------------------------

    def send_text(self, text):
        self._queue(("frame", OP_TEXT, text.encode() if isinstance(text, str) else text))

    def send_json(self, value):
        self.send_text(json.dumps(value, separators=(",", ":")))

    def send_binary(self, data):
        self._queue(("frame", OP_BINARY, bytes(data)))

    def send_frame(self, opcode, payload=b"", fin=True):
        self._queue(("frame", opcode, bytes(payload), fin))

    def close(self, code=None, reason=b""):
        """Sends a close frame (without a status when code is None) and ends the connection
        once the client answers it, or after two seconds."""
        self._queue(("close", code, reason))

    def drop(self):
        """Ends the TCP connection at once, without a close frame."""
        self._queue(("drop",))

    def set_answer_pings(self, on):
        with self._lock:
            self.answer_pings = on

    def wait_pings(self, count, timeout=5.0):
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.pings) >= count, timeout):
                raise TimeoutError(f"peer {self.index}: {count} pings did not arrive")

    def wait_ended(self, timeout=5.0):
        if not self.ended.wait(timeout):
            raise TimeoutError(f"peer {self.index}: the connection did not end")

    def _queue(self, item):
        with self._lock:
            self._outbox.append(item)
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass

    # --- the connection's thread ----------------------------------------------------------

    def run(self, connection):
        sock = connection.socket
        sock.settimeout(10)
        for message in self._initial:
            if isinstance(message, dict):
                self.send_json(message)
            elif isinstance(message, (bytes, bytearray)):
                self.send_binary(message)
            else:
                self.send_text(message)
        if self._initial_close is not None:
            self.close(self._initial_close)
        self.connected.set()
        buffer = b""
        closing_until = None
        try:
            while True:
                with self._lock:
                    outbox, self._outbox = self._outbox, []
                for item in outbox:
                    if item[0] == "drop":
                        return
                    if item[0] == "close":
                        code, reason = item[1], item[2]
                        payload = b"" if code is None else struct.pack("!H", code) + reason
                        sock.sendall(encode_frame(OP_CLOSE, payload))
                        closing_until = time.monotonic() + 2.0
                    else:
                        fin = item[3] if len(item) > 3 else True
                        sock.sendall(encode_frame(item[1], item[2], fin))
                if closing_until is not None and time.monotonic() >= closing_until:
                    return
                pending = sock.pending() if hasattr(sock, "pending") else 0
                if not pending:
                    readable, _, _ = select.select([sock, self._wake_r], [], [], 0.5)
                    if self._wake_r in readable:
                        os.read(self._wake_r, 4096)
                    if sock not in readable:
                        continue
                data = sock.recv(65536)
                if not data:
                    return
                frames, buffer = decode_frames(buffer + data)
                for fin, opcode, payload in frames:
                    if opcode == OP_PING:
                        with self._lock:
                            self.pings.append(payload)
                            answer = self.answer_pings
                            self._lock.notify_all()
                        if answer:
                            sock.sendall(encode_frame(OP_PONG, payload))
                    elif opcode == OP_CLOSE:
                        self.close_received = (struct.unpack("!H", payload[:2])[0]
                                               if len(payload) >= 2 else -1)
                        if closing_until is None:
                            sock.sendall(encode_frame(OP_CLOSE, payload[:2]))
                        return
                    elif opcode in (OP_TEXT, OP_BINARY, OP_CONT):
                        with self._lock:
                            self.messages.append((opcode, payload))
        except (OSError, ProtocolError):
            return
        finally:
            os.close(self._wake_r)
            os.close(self._wake_w)
            self.ended.set()


class PushSim:
    def __init__(self, server, origin=None):
        """Adds the push routes to `server` (an HttpServer). `origin` is the `url` of the
        default ticket; by default the server's own origin."""
        self.server = server
        self.origin = origin
        self.tickets_issued = []  # the tickets handed out, in order
        self.ticket_requests = []  # (headers, body) of each ticket request
        self.upgrades = []  # every upgrade request, accepted or not
        self.peers = []
        self._accepted_tokens = set()
        self._ticket_script = []
        self._connect_script = []
        self._ticket_calls = 0
        self._connect_calls = 0
        self._lock = threading.Condition()
        server.route("/api/v1/push-ticket", self._ticket, method="POST")
        server.route("/connect", self._connect, method="GET")

    # --- scripting ------------------------------------------------------------------------

    def script_ticket(self, *steps):
        with self._lock:
            self._ticket_script = list(steps)
            self._ticket_calls = 0

    def script_connect(self, *steps):
        with self._lock:
            self._connect_script = list(steps)
            self._connect_calls = 0

    def accept_token(self, token):
        """Accepts upgrades with this bearer token too (for tickets handed out elsewhere, e.g.
        by the service simulator)."""
        with self._lock:
            self._accepted_tokens.add(token)

    def wait_peer(self, index, timeout=5.0):
        """The accepted connection number `index` (from 0), once it is up."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.peers) > index, timeout):
                raise TimeoutError(f"push connection {index} was not made")
            peer = self.peers[index]
        if not peer.connected.wait(timeout):
            raise TimeoutError(f"push connection {index} did not start")
        return peer

    def wait_upgrades(self, count, timeout=5.0):
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.upgrades) >= count, timeout):
                raise TimeoutError(f"{count} upgrade requests did not arrive")
            return list(self.upgrades)

    @staticmethod
    def _next(script, calls):
        if not script:
            return None
        return script[min(calls, len(script) - 1)]

    # --- routes ---------------------------------------------------------------------------

    def default_origin(self):
        return self.origin or self.server.url

    def _ticket(self, request):
        with self._lock:
            step = self._next(self._ticket_script, self._ticket_calls)
            self._ticket_calls += 1
            self.ticket_requests.append((request.headers, request.body))
        if isinstance(step, Answer):
            return step
        ticket = {
            "url": self.default_origin(),
            "token": secrets.token_urlsafe(24),
            "connectionExpiresAt": int(time.time()) + 3600,
            "signalPushVersion": 1,
        }
        for key, value in (step or {}).items():
            if value is None:
                ticket.pop(key, None)
            else:
                ticket[key] = value
        with self._lock:
            self.tickets_issued.append(ticket)
        return Answer(200, headers=[("Content-Type", "application/json")], body=ticket)

    def _authorized(self, request):
        with self._lock:
            tokens = {t.get("token") for t in self.tickets_issued} | self._accepted_tokens
        return request.header("Authorization") in {f"Bearer {t}" for t in tokens if t}

    def _connect(self, request):
        with self._lock:
            step = self._next(self._connect_script, self._connect_calls) or {}
            self._connect_calls += 1
            self.upgrades.append(request)
            self._lock.notify_all()
        if not self._authorized(request):
            return Answer(401, body={"error": "unauthorized"})
        if "status" in step:
            return Answer(step["status"], body={"error": "refused"})
        key = request.header("Sec-WebSocket-Key")
        upgrade = (request.header("Upgrade") or "").lower()
        connection = (request.header("Connection") or "").lower()
        if (not key or upgrade != "websocket" or "upgrade" not in connection
                or request.header("Sec-WebSocket-Version") != "13"):
            return Answer(400, body={"error": "bad_upgrade"})
        with self._lock:
            peer = Peer(len(self.peers), request, step)
            self.peers.append(peer)
            self._lock.notify_all()
        return Answer(101, headers=[
            ("Upgrade", "websocket"),
            ("Connection", "Upgrade"),
            ("Sec-WebSocket-Accept", accept_key(key)),
        ], takeover=peer.run)


# --- command mode: a stand-alone push service driven over standard input -------------------

def _serve(work, extra_names):
    """Starts a TLS server with the push routes, a CONNECT proxy in front of it and one that
    refuses every tunnel, prints {"port", "proxy_port", "refusing_proxy_port", "ca"} as one line, then answers one JSON command per input line with
    one JSON line. See `_command` for the commands. Ends when standard input closes."""
    import sys

    try:
        from . import certs
        from .connect_proxy import ConnectProxy
        from .https_server import HttpServer
    except ImportError:
        import certs
        from connect_proxy import ConnectProxy
        from https_server import HttpServer

    paths = certs.make_certs(os.path.join(work, "certs"), extra_names)
    server = HttpServer(tls=paths, name="push")
    push = PushSim(server)
    server.start()
    proxy = ConnectProxy(route=("127.0.0.1", server.port)).start()
    refusing = ConnectProxy(refuse_status=403).start()
    print(json.dumps({"port": server.port, "proxy_port": proxy.port,
                      "refusing_proxy_port": refusing.port, "ca": paths.ca_cert}), flush=True)
    try:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                reply = _command(push, server, proxy, json.loads(line))
            except Exception as error:  # a failed command is reported to the driver
                reply = {"error": f"{type(error).__name__}: {error}"}
            print(json.dumps(reply), flush=True)
    finally:
        refusing.stop()
        proxy.stop()
        server.stop()


def _command(push, server, proxy, cmd):
    op = cmd["op"]
    if op == "ticket":
        steps = [Answer(s["answer_status"], body=s.get("body", b"")) if "answer_status" in s
                 else s for s in cmd["steps"]]
        push.script_ticket(*steps)
        return {"ok": True}
    if op == "connect":
        push.script_connect(*cmd["steps"])
        return {"ok": True}
    if op == "peer":  # waits for connection `index`
        peer = push.wait_peer(cmd["index"], cmd.get("timeout", 5.0))
        return {"ok": True, "authorization": peer.request.header("Authorization"),
                "target": peer.request.target, "host": peer.request.header("Host"),
                "user_agent": peer.request.header("User-Agent"),
                "extensions": peer.request.header("Sec-WebSocket-Extensions"),
                "protocol": peer.request.header("Sec-WebSocket-Protocol")}
    if op in ("text", "binary", "close", "drop", "answer_pings", "frame"):
        peer = push.wait_peer(cmd["index"], cmd.get("timeout", 5.0))
        if op == "text":
            peer.send_text(cmd["data"])
        elif op == "binary":
            peer.send_binary(base64.b64decode(cmd["data"]))
        elif op == "frame":
            peer.send_frame(cmd["opcode"], base64.b64decode(cmd.get("data", "")),
                            cmd.get("fin", True))
        elif op == "close":
            peer.close(cmd.get("code"))
        elif op == "drop":
            peer.drop()
        else:
            peer.set_answer_pings(cmd["on"])
        return {"ok": True}
    if op == "wait_pings":
        peer = push.wait_peer(cmd["index"], cmd.get("timeout", 5.0))
        peer.wait_pings(cmd["count"], cmd.get("timeout", 5.0))
        return {"ok": True, "pings": len(peer.pings)}
    if op == "ended":  # waits for connection `index` to end
        peer = push.wait_peer(cmd["index"], cmd.get("timeout", 5.0))
        peer.wait_ended(cmd.get("timeout", 5.0))
        return {"ok": True, "close_received": peer.close_received}
    if op == "counts":
        return {"ok": True, "tickets": len(push.ticket_requests), "upgrades": len(push.upgrades),
                "peers": len(push.peers), "proxy_targets": proxy.targets}
    if op == "ticket_requests":
        return {"ok": True, "requests": [
            {"authorization": next((v for k, v in h if k.lower() == "authorization"), None),
             "body": b.decode()} for h, b in push.ticket_requests]}
    if op == "origin":
        push.origin = cmd["url"]
        return {"ok": True}
    raise ValueError(f"unknown op {op}")


if __name__ == "__main__":
    import sys

    if len(sys.argv) < 3 or sys.argv[1] != "serve":
        print("usage: python3 -m sim.push_sim serve DIRECTORY [EXTRA_NAME ...]", file=sys.stderr)
        sys.exit(2)
    _serve(sys.argv[2], sys.argv[3:])
