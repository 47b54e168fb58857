#!/usr/bin/env python3
"""`bridge notifications pump`, timed from process start to exit against the open-platform
simulator (reached through its local proxy, as in the tests).

1. A journal of COUNT events, each with one pending delivery to a signed team-chat webhook: the
   pump is run again and again; each run's wall time, its number of sends and the number of
   event files it replaced are recorded.
2. A journal of 10,000 events whose deliveries are all sent: a run lists and reads the whole
   journal and sends nothing. Its time less that of a run over an empty journal is the cost of
   reading the journal.

    python3 bench/notifications_pump.py BUILD/bridge [COUNT]      (default 100 events)
"""

import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from sandbox.world import clean_environment, write_private  # noqa: E402
from sim.open_platform_sim import OpenPlatformSim  # noqa: E402

HOOK_URL = "https://open.feishu.cn/open-apis/bot/v2/hook/bench-team-chat-0001"
TARGET_ID = "1" * 64


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


TARGET = {"provider": "feishu", "id": TARGET_ID, "key": sha(HOOK_URL), "name": "Team",
          "kind": "webhook", "enabled": True}


def lay_out(directory, count, status):
    shutil.rmtree(directory, ignore_errors=True)
    write_private(os.path.join(directory, "policy.json"),
                  {"version": 1, "enabled": True, "scope": "all", "targets": [TARGET]})
    for i in range(count):
        key = sha("event %d" % i)
        write_private(os.path.join(directory, key + ".json"), {
            "version": 1, "key": key, "taskId": "task-%d" % i, "handling": "agent",
            "title": "Review comment %d" % i, "text": "GitHub · Review\nReview comment %d" % i,
            "deliveries": [{"target": TARGET, "status": status, "updated": 1000 + i}]})


def files(directory):
    return {n: (os.stat(os.path.join(directory, n)).st_ino,
                os.stat(os.path.join(directory, n)).st_mtime_ns) for n in os.listdir(directory)}


def pump_environment(root, sim, directory):
    """The environment of a pump living in `root` over the journal in `directory`, its target's
    webhook reached through the open-platform simulator `sim`."""
    env = clean_environment(root)
    env.update(sim.env())
    env["PIVREX_NOTIFICATION_INPUT"] = json.dumps(
        {"dir": directory, "credentials": {TARGET_ID: {"webhook": HOOK_URL}}})
    return env


def pump(bridge, env):
    start = time.perf_counter()
    process = subprocess.Popen([bridge, "notifications", "pump"], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    status = process.wait(timeout=60)
    elapsed = time.perf_counter() - start
    process.stdin.close()
    error = process.stderr.read()
    process.stderr.close()
    if status != 0:
        raise SystemExit("pump failed: %r" % error)
    return elapsed


def main(argv):
    bridge, count = argv[1], int(argv[2]) if len(argv) > 2 else 100
    root = tempfile.mkdtemp(prefix="bench-notifications-")
    sim = OpenPlatformSim(os.path.join(root, "sim")).start()
    try:
        directory = os.path.join(root, "notices")
        env = pump_environment(root, sim, directory)

        lay_out(directory, count, "pending")
        runs = []
        while True:
            before, sent = files(directory), len(sim.delivered)
            elapsed = pump(bridge, env)
            after = files(directory)
            changed = sum(1 for n, v in after.items() if before.get(n) != v and n != "send.lock")
            runs.append((elapsed, len(sim.delivered) - sent, changed))
            if runs[-1][1] == 0:
                break
        sending = [r for r in runs if r[1]]
        times = sorted(r[0] * 1000 for r in sending)
        print("pump over %d pending events: %d runs with sends, median %.1f ms, max %.1f ms "
              "per run (start to exit)" % (count, len(sending), statistics.median(times),
                                           times[-1]))
        print("  sends per run: %s; event files replaced per run: %s" % (
            sorted({r[1] for r in sending}), sorted({r[2] for r in sending})))

        lay_out(directory, 0, "sent")
        empty = statistics.median(pump(bridge, env) for _ in range(5)) * 1000
        lay_out(directory, 10000, "sent")
        full = statistics.median(pump(bridge, env) for _ in range(5)) * 1000
        print("pump over an empty journal: median %.1f ms; over 10,000 sent events: median "
              "%.1f ms; reading the journal: %.1f ms" % (empty, full, full - empty))
    finally:
        sim.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
