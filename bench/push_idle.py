#!/usr/bin/env python3
"""Idle `bridge run` with the push channel connected: how often its threads wake up (context
switches summed over all threads, from /proc) and how much memory it holds.

    python3 bench/push_idle.py BUILD/bridge [SECONDS]      (default 130 s)

With BENCH_NO_PUSH=1 in the environment the same run has push disabled, for comparison.

Nothing is sent to the bridge while it is measured; its only timers then are the 60 s heartbeat
and the inbox reconciler's 15 minutes, so the expected figure is about one wake-up burst a
minute (a ping and its pong)."""

import os
import sys
import time

from push_common import PushRun, proc_status


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    seconds = float(argv[2]) if len(argv) > 2 else 130.0
    run = PushRun(argv[1])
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
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
