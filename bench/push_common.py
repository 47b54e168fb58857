"""Shared set-up of the push benchmarks: a private home, the service simulator handing out push
tickets for the push simulator, and `bridge run` with push enabled."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from sim.https_server import HttpServer  # noqa: E402
from sim.push_sim import PushSim  # noqa: E402
from sim.service_sim import ServiceSim  # noqa: E402

TOKEN = "b" * 40
TICKET_TOKEN = "bench-ticket"


class PushRun:
    def __init__(self, bridge):
        self.bridge = bridge
        self.home = tempfile.mkdtemp(prefix="bridge-push-bench-")
        os.chmod(self.home, 0o700)
        self.service = ServiceSim(os.path.join(self.home, "service"), token=TOKEN).start()
        self.push_server = HttpServer(tls=self.service.certs, name="push")
        self.push = PushSim(self.push_server)
        self.push.accept_token(TICKET_TOKEN)
        self.push_server.start()
        self.service.script("/api/v1/push-ticket", [{"body": {
            "url": self.push_server.url, "token": TICKET_TOKEN,
            "connectionExpiresAt": int(time.time()) + 3600, "signalPushVersion": 1}}],
            method="POST")
        self.config = os.path.join(self.home, "bridge.json")
        with open(self.config, "w") as f:
            json.dump({"handoff_version": 2, "artifact_bindings": True, "local_review": True,
                       "received_ack": True, "push_enabled": os.environ.get("BENCH_NO_PUSH") is None, "url": self.service.url,
                       "token": TOKEN, "openclaw_bin": "/bin/true", "poll_seconds": 30,
                       "timeout_seconds": 3600}, f)
        os.chmod(self.config, 0o600)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("PIVREX_") and k.lower() not in ("https_proxy", "http_proxy")}
        env.update(HOME=self.home, SSL_CERT_FILE=self.service.ca_cert)
        self.stderr_path = os.path.join(self.home, "stderr.log")
        self._stderr = open(self.stderr_path, "w")
        self.process = subprocess.Popen([bridge, "-config", self.config, "run"],
                                        stdout=subprocess.DEVNULL, stderr=self._stderr, env=env)

    def wait_connected(self, timeout=15):
        peer = self.push.wait_peer(0, timeout)
        return peer

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._stderr.close()
        self.push_server.stop()
        self.service.stop()
        shutil.rmtree(self.home, ignore_errors=True)


def proc_status(pid):
    """Resident memory in KiB (all, peak, anonymous, file-backed: mostly shared libraries), the
    number of threads, and the threads' context switches summed."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    switches = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split(":")[1])
        except FileNotFoundError:
            pass
    kib = lambda key: int(fields[key].split()[0])
    return {"rss_kib": kib("VmRSS"), "hwm_kib": kib("VmHWM"), "anon_kib": kib("RssAnon"),
            "file_kib": kib("RssFile"), "threads": int(fields["Threads"]), "switches": switches}
