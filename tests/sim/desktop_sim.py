#!/usr/bin/env python3
"""A stand-in for the desktop client's private socket, where the bridge registers artifacts.

It listens on a unix-domain stream socket, reads HTTP/1.1 requests (request line, headers, a
body of Content-Length bytes), records each one exactly as it arrived, and answers as scripted.
Only the request and the meaning of status 200 are fixed between the two; what the desktop
client checks before it accepts lies outside the bridge.

In-process use (tests):

    sim = DesktopSim(path, answers=[{"status": 201, "body": "no"}]).start()
    ...  # run the bridge with -socket path
    sim.requests   # [{"raw": b"POST /register HTTP/1.1\\r\\n...", "method": "POST",
                   #   "target": "/register", "headers": {...}, "body": b"..."}]
    sim.stop()

Answers are used in turn, the last one repeating; the default is 200 with the body
{"ok":true}. An answer may give "status", "body" (text), "delay_ms" and "content_length" (a
Content-Length other than the body's own: with a larger one the connection closes with the body
cut short).

As a program: `python3 -m sim.desktop_sim SOCKET [--status N] [--body TEXT]` serves until its
standard input closes and writes one JSON line per request to standard output.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

DEFAULT_ANSWER = {"status": 200, "body": '{"ok":true}'}
REASONS = {200: "OK", 201: "Created", 400: "Bad Request", 403: "Forbidden", 409: "Conflict",
           500: "Internal Server Error"}


def read_request(conn):
    """Reads one request; None when the peer closed before sending one."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _version = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    body = rest[:length]
    return {"raw": head + b"\r\n\r\n" + body, "method": method, "target": target,
            "headers": headers, "body": body}


class DesktopSim:
    def __init__(self, path, answers=None, mode=0o600, on_request=None):
        self.path = path
        self.on_request = on_request
        self.answers = list(answers or [DEFAULT_ANSWER])
        self.mode = mode
        self.requests = []
        self._lock = threading.Lock()
        self._server = None
        self._thread = None
        self._stopping = threading.Event()

    def start(self):
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.path)
        os.chmod(self.path, self.mode)
        self._server.listen(8)
        # accept() is not woken by closing the socket from another thread: poll for stop().
        self._server.settimeout(0.05)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._thread:
            self._thread.join(timeout=5)
            self._thread = None
        if self._server:
            self._server.close()
            self._server = None

    def _answer(self):
        with self._lock:
            index = min(len(self.requests) - 1, len(self.answers) - 1)
            return dict(DEFAULT_ANSWER, **self.answers[index])

    def _serve(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                self._handle(conn)

    def _handle(self, conn):
        try:
            request = read_request(conn)
        except (OSError, ValueError):
            return
        if request is None:
            return
        with self._lock:
            self.requests.append(request)
        if self.on_request:
            self.on_request(request)
        answer = self._answer()
        time.sleep(answer.get("delay_ms", 0) / 1000)
        body = answer["body"].encode()
        status = answer["status"]
        head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                "Connection: close\r\n\r\n" % (status, REASONS.get(status, "Status"),
                                                 answer.get("content_length", len(body))))
        try:
            conn.sendall(head.encode() + body)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("socket")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default=DEFAULT_ANSWER["body"])
    args = parser.parse_args()

    def show(request):
        print(json.dumps({"method": request["method"], "target": request["target"],
                          "headers": request["headers"],
                          "body": request["body"].decode("utf-8", "replace")}), flush=True)

    sim = DesktopSim(args.socket, [{"status": args.status, "body": args.body}],
                     on_request=show).start()
    try:
        while sys.stdin.read(1):
            pass
    finally:
        sim.stop()
        os.unlink(args.socket)


if __name__ == "__main__":
    main()
