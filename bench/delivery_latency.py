#!/usr/bin/env python3
"""Claim answer to delivery: the time `bridge run` takes from the service simulator's answer to a
claim until the runtime helper is started to deliver that handoff into the agent's conversation.

Each handoff is a pass-through (no 10-second hold for review comments), bound through its own
artifact binding, for a desktop-hosted runtime delivered in "execute" mode. The service hands
out one handoff per claim, each answer held back by DELAY_MS so that the bridge is idle when it
arrives; the bridge claims again at once after a claim whose items were all accepted.

The runtime helper is a stand-in written in bash that notes the time it started ($EPOCHREALTIME)
and answers at once, starting no process of its own: the figure is the bridge's own work (claim decoding,
route proof and binding checks, the batch store, the received history, the receipt
acknowledgement that runs beside the delivery, the delivery's checks, the preflight call, the
reply manifest and the state file fence) plus two start-ups of bash.

    python3 bench/delivery_latency.py BUILD/bridge [COUNT]      (default 100 handoffs)

Prints the median, the 90th percentile and the largest latency to the delivery, and the median to
the preflight call."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from sandbox.world import CLAIM, Sandbox, note, write_private  # noqa: E402

DELAY_MS = 400

HELPER = r"""#!/bin/bash
started=$EPOCHREALTIME
IFS= read -r -d '' input
echo "$started $1" >> "$BENCH_HELPER_RECORD"
if [ "$1" = check ]; then status=ready; else status=ok; fi
printf '{"not_started":false,"status":"%s","error":"","exit_code":0,"execution_ref":""}\n' "$status"
"""


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    bridge = os.path.abspath(argv[1])
    count = int(argv[2]) if len(argv) > 2 else 100
    home = tempfile.mkdtemp(prefix="bridge-delivery-bench-")
    world = Sandbox(home).start()
    process = None
    try:
        service = world.service
        helper = write_private(os.path.join(home, "helper.sh"), HELPER)
        record = os.path.join(home, "helper.log")
        # The runtime helper is the bash stand-in; every handoff goes to a runtime, none to
        # OpenClaw.
        world.values.update(openclaw_bin="/bin/true", runtime_node="/bin/bash",
                            runtime_helper=helper)
        world.write_config()
        world.env["BENCH_HELPER_RECORD"] = record

        answers = []
        for i in range(count):
            task = world.handoff("bench-%d" % i, pr=i + 1, runtime="hermes",
                                 message=note("handoff %d" % i))
            answers.append({"body": {"items": [task]}, "delay_ms": DELAY_MS})
        answers.append({"body": {"items": []}})
        service.script(CLAIM, answers, method="POST")

        started = time.monotonic()
        process = subprocess.Popen([bridge, "-config", world.config, "run"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=world.env)
        while True:
            lines = open(record).read().split("\n") if os.path.exists(record) else []
            executes = [line for line in lines if line.endswith(" execute")]
            if len(executes) >= count:
                break
            if process.poll() is not None or time.monotonic() - started > count * 3 + 30:
                print(f"only {len(executes)} of {count} deliveries arrived", file=sys.stderr)
                return 1
            time.sleep(0.2)

        claims = [r for r in service.requests(path=CLAIM, method="POST")][:count]
        answered = [r["time"] + DELAY_MS / 1000.0 for r in claims]
        entries = [line.split() for line in lines if line]
        execute_at = [float(t) for t, mode in entries if mode == "execute"]
        check_at = [float(t) for t, mode in entries if mode == "check"]
        to_execute = sorted((e - a) * 1000.0 for e, a in zip(execute_at, answered))
        to_check = sorted((c - a) * 1000.0 for c, a in zip(check_at, answered))
        p90 = to_execute[min(len(to_execute) - 1, int(0.9 * len(to_execute)))]
        print(f"{len(to_execute)} handoffs, claim answer to delivery: median "
              f"{statistics.median(to_execute):.1f} ms, p90 {p90:.1f} ms, "
              f"max {to_execute[-1]:.1f} ms; to the preflight call: median "
              f"{statistics.median(to_check):.1f} ms")
    finally:
        if process is not None and process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        world.stop()
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
