#!/usr/bin/env python3
"""`bridge status` on a large bridge home: a batch store of TASKS held tasks (two to a batch,
all done but the last ten batches, the last of which is uncertain), a state file with the
outcome of every task, and a notification journal of EVENTS events (one delivery each, every
hundredth uncertain). With RECORDS, the batch store's journal holds that many records beside
its file, each changing one batch, as `run` leaves it between checkpoints (status then replays
them and sums the file to match them to it). Each run is timed with /usr/bin/time -v; the
report gives the wall time and the peak resident memory of every run, and the peak against the
size of the files read.

    python3 bench/status_report.py BUILD/bridge [TASKS] [EVENTS] [RUNS] [RECORDS]
        (defaults: 100000 tasks, 10000 events, 5 runs, 0 records)
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from sandbox.world import (JOURNAL_HEADER, UPGRADED, clean_environment,  # noqa: E402
                           write_private)

SPACE, DEVICE = "space-bench", "device-bench"


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def task(task_id, pr):
    return {"id": task_id, "repo": "owner/repository", "pr_number": pr,
            "target_session_id": "session", "target_agent_id": "main",
            "message": "review comment " + "x" * 160, "status": "leased",
            "lease_token": "lease-" + task_id, "lease_until": 0, "updated_at": 1700000000,
            "attempts": 1}


def write_journal(store, batches, records):
    """`records` journal records beside the store's file, each one batch changed whole (its
    creation time moved), in the record format of the bridge's batch store."""
    with open(store, "rb") as f:
        raw = f.read()
    size, crc = len(raw), zlib.crc32(raw)
    out = bytearray()
    ids = sorted(batches)
    for n in range(records):
        batch = dict(batches[ids[n % len(ids)]], created_ms=1800000000000 + n)
        changes = json.dumps({"version": 1, "batches": {batch["id"]: batch}, "tasks": {},
                              "latest": {}}, separators=(",", ":")).encode()
        head = JOURNAL_HEADER.pack(b"BJR", 1, 0, len(changes), size, crc, zlib.crc32(changes), 0)
        out += head[:28] + zlib.crc32(head[:28]).to_bytes(4, "little") + changes
    journal = store[:-len(".json")] + ".journal"
    with open(os.open(journal, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
        f.write(out)
    return len(out)


def lay_out(home, tasks, events, records=0):
    config = os.path.join(home, "bridge.json")
    values = dict(UPGRADED, space_id=SPACE, device_id=DEVICE)
    write_private(config, values)
    partition = sha(values["url"] + "\0" + SPACE + "\0" + DEVICE)
    state = config + ".state"
    batches, held, results = {}, {}, {}
    for n in range(0, tasks, 2):
        members = ["task-%d" % n, "task-%d" % (n + 1)]
        batch_id = sha("batch-%d" % n)
        last = n >= tasks - 20
        uncertain = n >= tasks - 2
        batches[batch_id] = {"id": batch_id, "scope": "scope-%d" % (n % 500),
                             "deadline_ms": 1700000000000, "created_ms": 1700000000000 + n,
                             "phase": "running" if uncertain else ("waiting" if last else "done"),
                             "members": members, "opinions": []}
        if uncertain:
            batches[batch_id]["wait_reason"] = "execution_outcome_unknown"
        for m in members:
            held[m] = {"task": task(m, n % 500), "batch_id": batch_id, "received": True,
                       "finished": not last}
            results[m] = {"id": m, "lease_token": "lease-" + m,
                          "action": "uncertain" if uncertain else "ack",
                          "updated": 1700000000, "confirmed": not uncertain}
    store = os.path.join(state + ".batches", partition, "state.json")
    write_private(store, {"version": 1, "batches": batches, "tasks": held, "latest": {}})
    if records:
        write_journal(store, batches, records)
    write_private(state, {"version": 1, "links": {}, "results": results})
    notices = os.path.join(state + ".notices", partition)
    target = {"provider": "feishu", "id": "1" * 64, "key": "2" * 64, "name": "Team",
              "kind": "webhook", "enabled": True}
    for n in range(events):
        key = sha("event-%d" % n)
        write_private(os.path.join(notices, key + ".json"), {
            "version": 1, "key": key, "taskId": "task-%d" % n, "handling": "agent",
            "title": "New review comment on owner/repository #%d" % n,
            "text": "line one\nline two " + "y" * 200,
            "deliveries": [{"target": target, "status": "uncertain" if n % 100 == 0 else "sent",
                            "updated": 1700000000 + n}]})
    size = sum(os.path.getsize(os.path.join(folder, name))
               for folder, _, names in os.walk(home) for name in names)
    return config, size


def time_v(argv, env):
    """Runs `argv` to its end under /usr/bin/time -v: the completed process (its stderr holds
    the report after the command's own), the wall time in seconds and the peak resident memory
    in bytes."""
    done = subprocess.run(["/usr/bin/time", "-v"] + list(argv), capture_output=True, text=True,
                          env=env)
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)",
                     done.stderr)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    peak_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))
    return done, seconds, peak_kb * 1024


def timed(bridge, config, env):
    done, seconds, peak = time_v([bridge, "-config", config, "status", "-json"], env)
    if done.returncode != 3:
        raise SystemExit("status exited %d: %s" % (done.returncode, done.stderr[-500:]))
    report = json.loads(done.stdout)
    assert len(report["waiting_outcomes"]) == 2, report["waiting_outcomes"]
    return seconds, peak


def main():
    bridge = os.path.abspath(sys.argv[1])
    tasks = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    events = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    records = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    home = tempfile.mkdtemp(prefix="status-bench-")
    try:
        config, size = lay_out(home, tasks, events, records)
        env = clean_environment(home)
        measured = [timed(bridge, config, env) for _ in range(runs)]
        print("files read: %.1f MB (%d tasks, %d events, %d journal records)"
              % (size / 1e6, tasks, events, records))
        for seconds, peak in measured:
            print("wall %.3f s  peak %.1f MB  (%.2fx the files)"
                  % (seconds, peak / 1e6, peak / size))
        print("worst: wall %.3f s, peak %.2fx the files"
              % (max(m[0] for m in measured), max(m[1] for m in measured) / size))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
