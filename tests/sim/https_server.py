"""A scriptable HTTP(S) server for tests and simulators.

    server = HttpServer(tls=certs.make_certs(tmp))   # tls=None for plain HTTP
    server.route("/hello", Answer(200, body="hi"))
    server.route("/echo", lambda req: Answer(200, body=req.body), method="POST")
    server.enqueue(Answer(503, delay=1.0))           # next answers for unrouted paths
    with server:
        ... server.url, server.requests, server.wait_for(lambda reqs: len(reqs) >= 2)

Answers are chosen in this order: the `handler` function when set; a route for the path (the
request target without its query); the queue of canned answers; `default` (404). A route or
handler may be an Answer or a function of the Request returning one. Every request is recorded
(method, target, headers, body, client port, whether the connection carried an earlier
request) before it is answered, and passed to `on_request`.

The server listens on 127.0.0.1 with a port chosen by the system, or on a unix stream socket
(`unix_path`). Connections are kept alive (HTTP/1.1) unless an answer says otherwise.
"""

import http.server
import json
import os
import socket
import socketserver
import ssl
import stat
import threading
import urllib.parse
from dataclasses import dataclass, field


@dataclass
class Answer:
    status: int = 200
    # (name, value) pairs, or a dict. Content-Length is added unless given (or takeover is set).
    headers: object = field(default_factory=list)
    body: object = b""  # bytes, or text (UTF-8), or any other value (sent as JSON)
    delay: float = 0.0  # seconds to wait before answering (cut short when the server stops)
    drop: bool = False  # close the connection without answering
    close: bool = False  # answer with "Connection: close" and close afterwards
    # Called with the Connection once the status line and headers are sent; it then owns the
    # socket (for protocol upgrades). The connection is closed when it returns.
    takeover: object = None

    def body_bytes(self):
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode()
        return json.dumps(self.body).encode()

    def header_pairs(self):
        if isinstance(self.headers, dict):
            return list(self.headers.items())
        return list(self.headers)


@dataclass
class Request:
    method: str
    target: str  # path and query as sent
    headers: list  # (name, value) pairs as received
    body: bytes
    client_port: int  # 0 on a unix socket
    server: str  # the name of the server that received it
    reused: bool = False  # an earlier request came on the same (kept-alive) connection

    @property
    def path(self):
        return urllib.parse.urlsplit(self.target).path

    @property
    def query(self):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.target).query)

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def json(self):
        return json.loads(self.body)


@dataclass
class Connection:
    """What a takeover function gets: buffered reader and writer over the socket."""

    rfile: object
    wfile: object
    socket: object
    request: Request


def _read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        chunks = []
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(chunks)
            chunks.append(handler.rfile.read(size))
            handler.rfile.readline()
    length = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(length) if length > 0 else b""


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sim"
    sys_version = ""

    def setup(self):
        sim = self.server.sim
        if self.request.family != socket.AF_UNIX:
            # Head and body go out as separate writes; do not let them wait for an ACK.
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if sim.tls_context is not None:
            self.request.settimeout(10)
            self.request = sim.tls_context.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
        sim._track(self.request)
        self.served = 0
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.sim._untrack(self.request)

    def log_message(self, format, *args):  # quiet: tests read the records instead
        pass

    def address_string(self):
        return str(self.client_address[0]) if self.client_address else "unix"

    def _serve(self):
        sim = self.server.sim
        port = self.client_address[1] if isinstance(self.client_address, tuple) else 0
        request = Request(
            method=self.command,
            target=self.path,
            headers=list(self.headers.items()),
            body=_read_body(self),
            client_port=port,
            server=sim.name,
            reused=self.served > 0,
        )
        self.served += 1
        sim._record(request)
        answer = sim._answer_for(request)
        if answer.delay and sim._stopping.wait(answer.delay):
            self.close_connection = True
            return
        if answer.drop:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        body = answer.body_bytes()
        self.send_response(answer.status)
        names = set()
        for name, value in answer.header_pairs():
            names.add(name.lower())
            self.send_header(name, str(value))
        if answer.takeover is None and "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        if answer.close:
            self.send_header("Connection", "close")
        self.end_headers()
        if answer.takeover is not None:
            self.close_connection = True
            answer.takeover(Connection(self.rfile, self.wfile, self.connection, request))
            return
        if self.command != "HEAD" and body:
            self.wfile.write(body)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _serve


class _TcpServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes and reset connections are part of the tests


class _UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        pass


def _tls_context(tls):
    if tls is None or isinstance(tls, ssl.SSLContext):
        return tls
    if isinstance(tls, (tuple, list)):
        cert, key = tls
    else:  # certs.CertPaths
        cert, key = tls.cert, tls.key
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class HttpServer:
    def __init__(self, handler=None, tls=None, name="server", unix_path=None, on_request=None):
        """tls: None (plain HTTP), certs.CertPaths, a (cert, key) pair, or an ssl.SSLContext."""
        self.handler = handler
        self.tls_context = _tls_context(tls)
        self.name = name
        self.unix_path = unix_path
        self.on_request = on_request
        self.default = Answer(404, body="not found")
        self._routes = {}
        self._queue = []
        self._requests = []
        self._connections = set()
        self._lock = threading.Condition()
        self._stopping = threading.Event()
        self._server = None
        self._thread = None

    # --- scripting -----------------------------------------------------------------------

    def route(self, path, answer, method=None):
        with self._lock:
            self._routes[(method, path)] = answer

    def enqueue(self, *answers):
        with self._lock:
            self._queue.extend(answers)

    def _answer_for(self, request):
        with self._lock:
            chosen = self.handler
            if chosen is None:
                chosen = self._routes.get((request.method, request.path))
            if chosen is None:
                chosen = self._routes.get((None, request.path))
            if chosen is None and self._queue:
                chosen = self._queue.pop(0)
            if chosen is None:
                chosen = self.default
        answer = chosen(request) if callable(chosen) else chosen
        return answer if answer is not None else self.default

    # --- records -------------------------------------------------------------------------

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def wait_for(self, predicate, timeout=5.0):
        """Waits until predicate(requests) holds; returns the requests, or raises TimeoutError."""
        with self._lock:
            if not self._lock.wait_for(lambda: predicate(list(self._requests)), timeout):
                raise TimeoutError(f"{self.name}: expected requests did not arrive")
            return list(self._requests)

    def _record(self, request):
        with self._lock:
            self._requests.append(request)
            self._lock.notify_all()
        if self.on_request is not None:
            self.on_request(request)

    def _track(self, sock):
        with self._lock:
            self._connections.add(sock)

    def _untrack(self, sock):
        with self._lock:
            self._connections.discard(sock)

    # --- life ----------------------------------------------------------------------------

    @property
    def port(self):
        return 0 if self.unix_path else self._server.server_address[1]

    @property
    def url(self):
        """The base URL; on a unix socket the host is only a name."""
        scheme = "https" if self.tls_context is not None else "http"
        return f"{scheme}://localhost" if self.unix_path else f"{scheme}://127.0.0.1:{self.port}"

    def start(self):
        if self.unix_path:
            try:
                if stat.S_ISSOCK(os.lstat(self.unix_path).st_mode):
                    os.unlink(self.unix_path)
            except FileNotFoundError:
                pass
            self._server = _UnixServer(self.unix_path, _Handler)
        else:
            self._server = _TcpServer(("127.0.0.1", 0), _Handler)
        self._server.sim = self
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)
        with self._lock:
            connections = list(self._connections)
        for sock in connections:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.unix_path:
            try:
                os.unlink(self.unix_path)
            except FileNotFoundError:
                pass
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
