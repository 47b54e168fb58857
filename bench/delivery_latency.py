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

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from sim import route_proofs as rp  # noqa: E402
from sim.service_sim import ServiceSim  # noqa: E402

TOKEN = "d" * 40
DELAY_MS = 400
CLAIM = "/api/v1/inbox/claim"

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
    os.chmod(home, 0o700)
    service = ServiceSim(os.path.join(home, "service"), token=TOKEN).start()
    process = None
    try:
        key = rp.signing_key(bytes(range(32)))
        manifest = os.path.join(home, "inst.json")
        helper = os.path.join(home, "helper.sh")
        record = os.path.join(home, "helper.log")
        for path, text in ((manifest, "{}"), (helper, HELPER)):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o600)
        config = os.path.join(home, "bridge.json")
        values = {"handoff_version": 2, "artifact_bindings": True, "local_review": True,
                  "received_ack": True, "url": service.url, "token": TOKEN,
                  "openclaw_bin": "/bin/true", "poll_seconds": 30, "timeout_seconds": 60,
                  "device_id": "device-1", "space_id": "space-1", "origin_service": "pivrex",
                  "route_public_key": {"x": rp.public_key_b64(key)},
                  "runtime_node": "/bin/bash", "runtime_helper": helper,
                  "runtime_manifests": {"inst": manifest}}
        with open(config, "w") as f:
            json.dump(values, f)
        os.chmod(config, 0o600)
        store = rp.BindingStore(config + ".state.bindings.sqlite").create()

        answers = []
        for i in range(count):
            context = {"runtime": "hermes", "instanceId": "inst", "profile": "",
                       "conversationRef": "s", "sessionRef": "s", "host": "desktop"}
            task = rp.handoff("bench-%d" % i, rp.github_pr(i + 1), "%032x" % (i + 1),
                              session="s", agent="inst", work_context=context,
                              message=rp.compact({"type": "note", "text": "handoff %d" % i}))
            task["route_proof"] = rp.sign_proof(key, rp.claims_for(task, values))
            store.put(rp.link_for(task), device="device-1")
            answers.append({"body": {"items": [task]}, "delay_ms": DELAY_MS})
        answers.append({"body": {"items": []}})
        service.script(CLAIM, answers, method="POST")

        env = {k: v for k, v in os.environ.items()
               if not k.startswith("PIVREX_") and k.lower() not in ("https_proxy", "http_proxy")}
        env.update(HOME=home, SSL_CERT_FILE=service.ca_cert, BENCH_HELPER_RECORD=record)
        started = time.monotonic()
        process = subprocess.Popen([bridge, "-config", config, "run"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=env)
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
        service.stop()
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
