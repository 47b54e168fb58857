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

    python3 bench/delivery_latency.py BUILD/bridge [COUNT] [HELD]
        (defaults: 100 handoffs, 0 held tasks)

With HELD, the bridge starts on a home that already holds that many finished tasks (two to a
batch, each with its outcome in the state file and its history entry), as a bridge that has run
for a long time does: the figures then show what the history costs each handoff.

The handoffs are handed out (and announced on the push channel) once the bridge has started and
gone idle; the start-up time is printed on its own, with the memory the idle bridge holds then.

Prints the median, the 90th percentile and the largest latency to the delivery, the median to
the preflight call, and the bytes `run` wrote per handoff (from /proc/PID/io, start-up excluded)."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from sandbox.world import CLAIM, Sandbox, note, write_private  # noqa: E402
from status_report import sha, task  # noqa: E402

DELAY_MS = 400

HELPER = r"""#!/bin/bash
started=$EPOCHREALTIME
IFS= read -r -d '' input
echo "$started $1" >> "$BENCH_HELPER_RECORD"
if [ "$1" = check ]; then status=ready; else status=ok; fi
printf '{"not_started":false,"status":"%s","error":"","exit_code":0,"execution_ref":""}\n' "$status"
"""


def hold(world, tasks):
    """`tasks` finished tasks in the world's batch store, their outcomes in its state file and
    their received history, as the bridge leaves them once settled (the message no longer held)."""
    now_ms = int(time.time() * 1000)
    batches, held, results = {}, {}, {}
    for n in range(0, tasks, 2):
        members = ["held-%d" % n, "held-%d" % (n + 1)]
        batch_id = sha("held-batch-%d" % n)
        batches[batch_id] = {"id": batch_id, "scope": "scope-%d" % (n % 500),
                             "deadline_ms": now_ms, "created_ms": now_ms - tasks + n,
                             "phase": "done", "members": members, "opinions": []}
        for m in members:
            settled = dict(task(m, n % 500), message="")
            held[m] = {"task": settled, "batch_id": batch_id, "received": True,
                       "finished": True}
            results[m] = {"id": m, "lease_token": "lease-" + m, "action": "ack",
                          "updated": now_ms // 1000, "confirmed": True}
            write_private(os.path.join(world.history_dir, sha(m) + ".json"),
                          {"id": m, "payload": settled, "received_at": now_ms // 1000,
                           "version": 1, "batch_id": batch_id, "result": results[m]})
    write_private(world.store_file, {"version": 1, "batches": batches, "tasks": held,
                                     "latest": {}})
    write_private(world.state, {"version": 1, "links": {}, "results": results})


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def wait_idle(pid, deadline):
    """True once the process has used no CPU for a whole second."""
    last = cpu_ticks(pid)
    while time.monotonic() < deadline:
        time.sleep(1.0)
        now = cpu_ticks(pid)
        if now == last:
            return True
        last = now
    return False


def memory(pid):
    """The resident memory now and at its highest, from /proc/PID/status."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return "RSS %s, peak %s" % (fields["VmRSS"].strip(), fields["VmHWM"].strip())


def written_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(next(line for line in f if line.startswith("write_bytes:")).split()[1])


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    bridge = os.path.abspath(argv[1])
    count = int(argv[2]) if len(argv) > 2 else 100
    held = int(argv[3]) if len(argv) > 3 else 0
    home = tempfile.mkdtemp(prefix="bridge-delivery-bench-")
    world = Sandbox(home, push=True).start()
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
        if held:
            hold(world, held)

        started = time.monotonic()
        progress = open(os.path.join(home, "run.log"), "w")
        process = subprocess.Popen([bridge, "-config", world.config, "run"],
                                   stdout=subprocess.DEVNULL, stderr=progress, env=world.env)
        # The handoffs are handed out once the start-up is over (the first claim made, the held
        # history checked once, the bridge idle), so that the figures are those of a bridge that
        # has been running: bytes are counted from then on.
        while not (service.requests(path=CLAIM, method="POST") and
                   wait_idle(process.pid, started + 600)):
            if process.poll() is not None or time.monotonic() - started > 600:
                print("the bridge never settled; its last lines:\n" +
                      "".join(open(progress.name).readlines()[-5:]), file=sys.stderr)
                return 1
            time.sleep(0.05)
        print(f"start-up with {held} held tasks: {time.monotonic() - started:.1f} s; "
              f"{memory(process.pid)}")
        claims_before = len(service.requests(path=CLAIM, method="POST"))
        written_before = written_bytes(process.pid)

        answers = []
        for i in range(count):
            task = world.handoff("bench-%d" % i, pr=i + 1, runtime="hermes",
                                 message=note("handoff %d" % i))
            answers.append({"body": {"items": [task]}, "delay_ms": DELAY_MS})
        answers.append({"body": {"items": []}})
        service.script(CLAIM, answers, method="POST")
        world._announce([])
        started = time.monotonic()
        while True:
            lines = open(record).read().split("\n") if os.path.exists(record) else []
            executes = [line for line in lines if line.endswith(" execute")]
            if len(executes) >= count:
                break
            if process.poll() is not None or time.monotonic() - started > count * 3 + 300:
                print(f"only {len(executes)} of {count} deliveries arrived; the run's last "
                      "lines:\n" + "".join(open(progress.name).readlines()[-5:]), file=sys.stderr)
                return 1
            time.sleep(0.2)
        written = written_bytes(process.pid) - written_before

        claims = service.requests(path=CLAIM, method="POST")[claims_before:claims_before + count]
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
        print(f"held tasks {held}: written by run per handoff {written / count / 1024:.1f} KiB")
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
