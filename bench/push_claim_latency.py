#!/usr/bin/env python3
"""Push wake-up to claim: the push simulator sends "changed", and the time runs until the
service simulator records the claim request that `bridge run` makes because of it. Both
timestamps are taken in the simulators' process (the same clock).

    python3 bench/push_claim_latency.py BUILD/bridge [COUNT]     (default 200 wake-ups)

Prints the median, the 99th percentile and the largest of the latencies."""

import statistics
import sys
import time

from push_common import PushRun

CLAIM = "/api/v1/inbox/claim"


def last_seq(service):
    return max([r["seq"] for r in service.requests()] + [0])


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    count = int(argv[2]) if len(argv) > 2 else 200
    run = PushRun(argv[1])
    try:
        peer = run.wait_connected()
        time.sleep(1.0)  # let the passes of the start and of the connect wake-up go by
        latencies = []
        for i in range(count + 1):
            after = last_seq(run.service)
            sent = time.time()
            peer.send_json({"v": 1, "type": "changed"})
            try:
                claim = run.service.wait_for(path=CLAIM, method="POST", after=after, timeout=5)
            except TimeoutError:
                print("no claim followed a push wake-up within 5 s: is the review loop running?",
                      file=sys.stderr)
                return 1
            if i > 0:  # the first one warms up
                latencies.append((claim[0]["time"] - sent) * 1000.0)
            time.sleep(0.02)
        latencies.sort()
        p99 = latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))]
        print(f"{len(latencies)} wake-ups: median {statistics.median(latencies):.2f} ms, "
              f"p99 {p99:.2f} ms, max {latencies[-1]:.2f} ms")
    finally:
        run.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
