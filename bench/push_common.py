"""Shared set-up of the push benchmarks: a private home, the service simulator handing out push
tickets for the push simulator, and `bridge run` with push enabled."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from sandbox.world import UPGRADED, Sandbox  # noqa: E402


class PushRun:
    def __init__(self, bridge):
        self.bridge = bridge
        self.home = tempfile.mkdtemp(prefix="bridge-push-bench-")
        self.world = Sandbox(self.home, push=True).start()
        self.service, self.push = self.world.service, self.world.push
        # Only what push needs: no device identity, no agents.
        self.world.write_config(dict(UPGRADED, url=self.service.url,
                                     push_enabled=os.environ.get("BENCH_NO_PUSH") is None))
        self.stderr_path = os.path.join(self.home, "stderr.log")
        self._stderr = open(self.stderr_path, "w")
        self.process = subprocess.Popen([bridge, "-config", self.world.config, "run"],
                                        stdout=subprocess.DEVNULL, stderr=self._stderr,
                                        env=self.world.env)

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
        self.world.stop()
        shutil.rmtree(self.home, ignore_errors=True)


def proc_status(pid):
    """Resident memory in KiB (all, peak, anonymous, file-backed: mostly shared libraries; PSS,
    private, private dirty), the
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
    # What this process alone costs (private pages) and its share of the shared ones (PSS).
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Pss", "Private_Clean", "Private_Dirty"):
                fields[key] = value.strip()
    kib = lambda key: int(fields[key].split()[0])
    return {"rss_kib": kib("VmRSS"), "hwm_kib": kib("VmHWM"), "anon_kib": kib("RssAnon"),
            "file_kib": kib("RssFile"), "pss_kib": kib("Pss"),
            "private_kib": kib("Private_Clean") + kib("Private_Dirty"),
            "private_dirty_kib": kib("Private_Dirty"), "threads": int(fields["Threads"]), "switches": switches}
