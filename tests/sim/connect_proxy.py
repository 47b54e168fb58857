"""An HTTP CONNECT proxy for tests.

    proxy = ConnectProxy(route=("127.0.0.1", server.port))   # every tunnel goes there
    proxy = ConnectProxy(refuse_status=403)                  # every CONNECT is refused
    with proxy:
        os.environ["HTTPS_PROXY"] = proxy.url
        ... proxy.targets  # the "host:port" of every CONNECT, in order

`route` is a (host, port) pair or a function of the requested target returning one. The
requested target is recorded whatever happens to it. Requests other than CONNECT get 405.
"""

import socket
import socketserver
import threading


class _Handler(socketserver.StreamRequestHandler):
    rbufsize = 0  # unbuffered: no byte of the tunnel may stay behind in a read buffer

    def handle(self):
        proxy = self.server.proxy
        proxy._track(self.connection)
        try:
            self._handle(proxy)
        finally:
            proxy._untrack(self.connection)

    def _reply(self, status, reason):
        self.connection.sendall(
            f"HTTP/1.1 {status} {reason}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
            .encode())

    def _handle(self, proxy):
        self.connection.settimeout(10)
        request_line = self.rfile.readline(8192).decode("latin-1").strip()
        while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
            pass
        parts = request_line.split()
        if len(parts) != 3 or parts[0] != "CONNECT":
            self._reply(405, "Method Not Allowed")
            return
        target = parts[1]
        proxy._record(target)
        if proxy.refuse_status is not None:
            self._reply(proxy.refuse_status, "Refused")
            return
        route = proxy.route(target) if callable(proxy.route) else proxy.route
        try:
            upstream = socket.create_connection(route, timeout=10)
        except OSError:
            self._reply(502, "Bad Gateway")
            return
        proxy._track(upstream)
        for sock in (self.connection, upstream):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            self.connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.connection.settimeout(None)
            upstream.settimeout(None)
            back = threading.Thread(target=_pump, args=(upstream, self.connection), daemon=True)
            back.start()
            _pump(self.connection, upstream)
            back.join(timeout=10)
        finally:
            proxy._untrack(upstream)
            upstream.close()


def _pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


class ConnectProxy:
    def __init__(self, route=None, refuse_status=None, on_connect=None):
        self.route = route
        self.refuse_status = refuse_status
        self.on_connect = on_connect
        self._targets = []
        self._sockets = set()
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    @property
    def targets(self):
        with self._lock:
            return list(self._targets)

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _record(self, target):
        with self._lock:
            self._targets.append(target)
        if self.on_connect is not None:
            self.on_connect(target)

    def _track(self, sock):
        with self._lock:
            self._sockets.add(sock)

    def _untrack(self, sock):
        with self._lock:
            self._sockets.discard(sock)

    def start(self):
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.proxy = self
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)
        with self._lock:
            sockets = list(self._sockets)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
