#!/usr/bin/env python3
"""Idle `bridge run` with the push channel connected: how often its threads wake up (context
switches summed over all threads, from /proc) and how much memory it holds.

    python3 bench/push_idle.py BUILD/bridge [SECONDS]      (default 130 s)

With BENCH_NO_PUSH=1 in the environment the same run has push disabled, for comparison.

With BENCH_SHARED_LIBS=N (1 or more) that many other idle bridges, each run from a copy of the
binary, are started first and kept running: they map the same libraries, so their pages count
as shared, as on a desktop where other programs use them, while the measured bridge's own
binary stays private to it. The private memory is then what this process alone costs such a
machine; the proportional set size falls as more processes share the libraries.

Nothing is sent to the bridge while it is measured; its only timers then are the 60 s heartbeat
and the inbox reconciler's 15 minutes, so the expected figure is about one wake-up burst a
minute (a ping and its pong)."""

import os
import shutil
import sys
import tempfile
import time

from push_common import PushRun, proc_status


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    seconds = float(argv[2]) if len(argv) > 2 else 130.0
    companions = []
    try:
        for _ in range(int(os.environ.get("BENCH_SHARED_LIBS") or 0)):
            companions.append(start_companion(argv[1]))
        measure(argv[1], seconds)
    finally:
        for companion in companions:
            companion.stop()
    return 0


def start_companion(bridge):
    copy_dir = tempfile.mkdtemp(prefix="bridge-companion-")
    copy = os.path.join(copy_dir, "bridge")
    shutil.copy(bridge, copy)
    companion = PushRun(copy)
    if not os.environ.get("BENCH_NO_PUSH"):
        companion.wait_connected()
    # The copy stays mapped while it runs; its directory can go now.
    shutil.rmtree(copy_dir)
    return companion


def measure(bridge, seconds):
    run = PushRun(bridge)
    try:
        peer = None if os.environ.get("BENCH_NO_PUSH") else run.wait_connected()
        time.sleep(2.0)  # past the start-up
        first = proc_status(run.process.pid)
        pings_before = len(peer.pings) if peer else 0
        started = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - started
        last = proc_status(run.process.pid)
        pings = len(peer.pings) - pings_before if peer else 0
        per_minute = (last["switches"] - first["switches"]) * 60.0 / elapsed
        print(f"window {elapsed:.0f} s, threads {last['threads']}")
        print(f"context switches per minute: {per_minute:.1f} "
              f"({last['switches'] - first['switches']} in the window)")
        print(f"heartbeat pings seen by the simulator: {pings}")
        print(f"resident memory: {last['rss_kib'] / 1024:.2f} MiB "
              f"(peak {last['hwm_kib'] / 1024:.2f} MiB; anonymous {last['anon_kib'] / 1024:.2f} "
              f"MiB, file-backed {last['file_kib'] / 1024:.2f} MiB)")
        print(f"proportional set size {last['pss_kib'] / 1024:.2f} MiB, private "
              f"{last['private_kib'] / 1024:.2f} MiB (dirty {last['private_dirty_kib'] / 1024:.2f} "
              f"MiB)")
        print(f"bridge still running: {run.process.poll() is None}")
    finally:
        run.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
