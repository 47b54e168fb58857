"""The kill -9 matrix: `bridge run` under a steady flow of handoffs, killed with SIGKILL at random
moments and restarted on the same files, with the promises checked after every kill.

    PYTHONPATH=tests BRIDGE_BIN=build/bridge FAULTS_LIB=build/libfaults.so \\
        python3 tests/e2e/kill_matrix.py --points 1000 [--seed S] [--dir DIR]

The flow (all in the sandbox of tests/sandbox): bursts of review comments on a fresh pull
request for a hermes conversation (debounced into one batch), pass-through notes for the OpenClaw
session, notes whose delivery the runtime helper leaves unknown (it fails half-way), and now and
then a comment the service hands out again. The service offers a claimed handoff that was not
acknowledged again after every kill, as a real service does once its lease runs out. The user
(this script) settles every outcome that waits for them with `bridge resolve`, and plays the
agent's reply tool for every delivered batch.

Kill moments, drawn from the seed: a random delay after start; a progress line (a claimed
item's history, executing, execution_finished, healthy, needs_attention, a task diagnostic)
followed by a short random delay; a request reaching the service (the claim, or the receipt
acknowledgement while it is being answered); the run killing itself at the Nth rename or flush
or write of one of its files, or at the Nth write or flush of the batch store's or the state
file's journal (through the fault library, FAULTS_ACTION=kill), which lands exactly between two
durable steps of claim, enqueue, delivery, completion or recovery; and `bridge resolve` killed
the same ways while it records the user's answer.

After every kill, and once more after a final run that settles everything and drains:
- acknowledged: every id the service got a receipt for is held in the batch store and has its
  received history; a held task marked `received` was acknowledged;
- durable first: when a receipt reaches the service, the task is already in the batch store
  file and its history file names its batch (checked on the service's side, before it answers);
- delivered once: each batch reaches an agent at most once, and when it does, every member is
  already recorded "uncertain" in the state file (the simulated agents capture the state file
  and its journal at the call);
- settled by the user: an outcome the bridge could not know (the unknown route, or a delivery
  cut short by a kill) is confirmed only as the user resolved it; a confirmed outcome nobody
  resolved belongs to a batch delivered once with a known answer, or to a batch that needed no
  delivery;
- files: every JSON file the bridge keeps parses. Temporary files: a kill can leave a fresh
  `<name>.<16 hex digits>.tmp`, and `run` removes only those older than an hour at its start (a
  younger one may belong to a publish still running in another process). So before every
  restart the matrix ages the leftovers by two hours; once the restarted run has shown a sign
  of life (a progress line or a request), none of those aged leftovers may remain; after the
  final drained run no temporary file may exist at all.

Beside the handoffs run website review jobs (kill_matrix_reviews.py: `run` is also killed when
the pending answer arrives, after an intake, at an acknowledgement, while a job executes, at the
Nth flush of the review database, and when a report is sent or its flush logged) and the desktop
client's `bridge notifications pump` (kill_matrix_pump.py: killed before, during and after a send,
then run again), each with its own checks after every kill.

The seed is printed first; a violation prints the seed and the point (and the script exits 1).
"""

import argparse
import base64
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from sandbox.world import (BRIDGE, RECEIVED, Sandbox, note, parse_journal,  # noqa: E402
                           read_state, read_store, replay_state, review_comment, sha)
from sim import openclaw_sim as oc  # noqa: E402

from kill_matrix_pump import PumpSide, start_round  # noqa: E402
from kill_matrix_reviews import (FEEDBACK, PENDING, ReviewSide, is_review_call,  # noqa: E402
                                 wait_for_execution)

FAULTS_LIB = os.environ.get("FAULTS_LIB", "")
UNKNOWN_TEXT = "UNKNOWN-OUTCOME"
TEMPORARY = re.compile(r"\.[0-9a-f]{16}\.tmp$")
# Progress lines after which a kill lands (module or status, status).
LINE_TRIGGERS = [(None, "changed"), (None, "executing"), (None, "execution_finished"),
                 (None, "healthy"), (None, "needs_attention"), ("delivery", None),
                 ("push", "connected")]


def result_sequence(record):
    body = record["json"] if isinstance(record["json"], dict) else {}
    match = FEEDBACK.match(record["path"])
    return body.get("sequence") if match and match.group(3) == "result" else None


# Requests at whose arrival a kill lands: (label, test of the recorded request).
REQUEST_TRIGGERS = [("claim", lambda r: r["path"] == "/api/v1/inbox/claim"),
                    ("received", lambda r: r["path"] == RECEIVED),
                    ("received", lambda r: r["path"] == RECEIVED)]
# The website review's moments: intake, acknowledgement (the claim of the job), execution,
# finishing (the review database's flushes) and the report flush.
REVIEW_REQUESTS = [
    ("review pending", lambda r: r["path"] == PENDING),
    ("review acknowledgement", lambda r: (FEEDBACK.match(r["path"]) or [None] * 4)[3]
     == "received"),
    ("review result 1", lambda r: result_sequence(r) == 1),
    ("review report", lambda r: (result_sequence(r) or 0) > 1)]
REVIEW_LINES = [("browser-review", "intake_changed"), ("browser-review", "events_changed")]
REVIEW_KINDS = ["request", "request", "line", "execution", "execution", "self"]


class Matrix:
    def __init__(self, root, seed, points, out=sys.stdout):
        self.root = root
        self.seed = seed
        self.rng = random.Random(seed)
        self.points = points
        self.out = out
        self.world = None
        self.violations = []
        self.point = 0
        self.next_task = 0
        self.next_pr = 100
        self.routes = {}  # task id -> route
        self.queued = {}  # task id -> the handoff as queued
        self.bursts = []  # (pr, [(comment id, body)]) for re-sent comments
        self.decisions = {}  # task id -> the user's resolution
        self.aged = set()  # leftovers aged before the current run
        self.kills = {}  # kind of kill moment -> count
        self.process = None
        self.faults_lib = FAULTS_LIB
        self.runs = 0  # `bridge run` processes started so far
        self.reviews = None  # the website review side (kill_matrix_reviews.py)
        self.pumps = None  # the notification pump side (kill_matrix_pump.py)
        self.alive = threading.Event()  # the current run has shown a sign of life
        self.lock = threading.Lock()

    # --- output --------------------------------------------------------------------------

    def say(self, text):
        print(text, file=self.out, flush=True)

    def violation(self, text):
        with self.lock:
            if any(seen == text for _, seen in self.violations):
                return  # found again at a later check
            self.violations.append((self.point, text))
        self.say("VIOLATION seed=%d point=%d: %s" % (self.seed, self.point, text))

    def count_kill(self, kind):
        with self.lock:
            self.kills[kind] = self.kills.get(kind, 0) + 1

    # --- the flow ------------------------------------------------------------------------

    def new_id(self, route):
        self.next_task += 1
        task_id = "%s-%d" % (route, self.next_task)
        self.routes[task_id] = route
        return task_id

    def queue_flow(self):
        """One to three new handoffs of a random route."""
        world, rng = self.world, self.rng
        route = rng.choice(["burst", "note", "note", "unknown", "resend"])
        tasks = []
        if route == "resend" and not self.bursts:
            route = "burst"
        if route == "burst":
            self.next_pr += 1
            comments = []
            for _ in range(rng.randint(2, 3)):
                self.next_task += 1
                comment = (self.next_task, "Comment %d: please look again." % self.next_task)
                comments.append(comment)
                task_id = self.new_id("burst")
                tasks.append(world.handoff(task_id, pr=self.next_pr, runtime="hermes",
                                           message=review_comment(*comment, pr=self.next_pr)))
            self.bursts.append((self.next_pr, comments))
        elif route == "resend":
            pr, comments = rng.choice(self.bursts)
            task_id = self.new_id("resend")
            tasks.append(world.handoff(task_id, pr=pr, runtime="hermes",
                                       message=review_comment(*comments[0], pr=pr)))
        elif route == "note":
            self.next_pr += 1
            task_id = self.new_id("note")
            tasks.append(world.handoff(task_id, pr=self.next_pr,
                                       message=note("Summarise pull request %d" % self.next_pr)))
        else:
            self.next_pr += 1
            task_id = self.new_id("unknown")
            tasks.append(world.handoff(task_id, pr=self.next_pr, runtime="hermes",
                                       message=note("%s plan for %d" % (UNKNOWN_TEXT,
                                                                        self.next_pr))))
        for task in tasks:
            self.queued[task["id"]] = task
        world.queue(*tasks)

    def offer_again(self):
        """The service offers every claimed but unacknowledged handoff again."""
        state = self.world.service.state()
        acked, waiting = set(state["received_ids"]), set(state["queued"])
        again = [self.queued[t] for t in dict.fromkeys(state["claimed"])
                 if t not in acked and t not in waiting and t in self.queued]
        if again:
            self.world.queue(*again)

    # --- the bridge's files --------------------------------------------------------------

    def read(self, path):
        """A file's JSON, None when it is missing; a file that does not parse is a violation."""
        try:
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return None
        except ValueError as err:
            self.violation("%s does not parse: %s" % (path, err))
            return None

    def store(self):
        """The batch store with its journal replayed, as the bridge reads it; a file that does
        not parse or a journal unreadable before its end is a violation."""
        try:
            return read_store(self.world.store_file) or {"batches": {}, "tasks": {}}
        except ValueError as err:
            self.violation("the batch store does not read: %s" % err)
            return {"batches": {}, "tasks": {}}

    def state(self):
        """The state file with its journal replayed, as the bridge reads it; a file that does
        not parse or a journal unreadable before its end is a violation."""
        try:
            return read_state(self.world.state, {}) or {}
        except ValueError as err:
            self.violation("the state file does not read: %s" % err)
            return {}

    def bridge_files(self):
        """Every file under the folders the bridge writes (the state file and its siblings)."""
        found = []
        for name in os.listdir(self.root):
            path = os.path.join(self.root, name)
            if not name.startswith("bridge.json"):
                continue
            if os.path.isdir(path):
                for top, _, files in os.walk(path):
                    found.extend(os.path.join(top, f) for f in files)
            else:
                found.append(path)
        return found

    def temporaries(self):
        return {p for p in self.bridge_files() if TEMPORARY.search(p)}

    def history_path(self, task_id):
        return os.path.join(self.world.history_dir, sha(task_id) + ".json")

    def batch_members(self, store, batch_id):
        return (store["batches"].get(batch_id) or {}).get("members", [])

    # --- the checks ----------------------------------------------------------------------

    def check_ack_durable(self, record):
        """On the service's side, before it answers a receipt: the task is already stored."""
        if record["path"] != RECEIVED:
            return
        world = self.world
        store = self.store()
        for task_id in (record["json"] or {}).get("ids", []):
            held = store["tasks"].get(task_id)
            history = self.read(self.history_path(task_id)) or {}
            if held is None or history.get("payload", {}).get("id") != task_id \
                    or history.get("batch_id") != held["batch_id"]:
                self.violation("%s acknowledged before it was in the store and its history "
                               "(held %s, history batch %s)" % (
                                   task_id, held is not None, history.get("batch_id")))

    def deliveries(self):
        """(batch id, state file text at the call, answer known) of every agent call."""
        found = []
        for record in oc.read_records(self.world.helper_record):
            if record.get("violation"):
                # A bridge killed while it handed over the input leaves the helper a cut-off
                # standard input: nothing was delivered.
                if not record["violation"].startswith("standard input is not JSON"):
                    self.violation("runtime helper contract broken: %s" % record["violation"])
                continue
            if record.get("mode") != "execute" or is_review_call(record):
                continue
            message = record["input"]["message"]
            found.append((json.loads(message).get("batch_id"), self.state_at_call(record),
                          UNKNOWN_TEXT not in message))
        for record in oc.read_records(self.world.openclaw_record):
            if record.get("violation"):
                self.violation("OpenClaw contract broken: %s" % record["violation"])
                continue
            if record.get("command") != "agent":
                continue
            found.append((json.loads(record["params"]["message"]).get("batch_id"),
                          self.state_at_call(record), True))
        return found

    def state_at_call(self, record):
        """The results as the state file and its journal held them when the agent was called
        ({} when the file could not be read then)."""
        captured = record.get("captured", {})
        text = captured.get(self.world.state)
        if not text:
            return {}
        journal = captured.get(self.world.state + ".journal")
        records = parse_journal(base64.b64decode(journal), "journal") if journal else []
        return replay_state(text.encode("utf-8"), records).get("results", {})

    def fenced(self, member, at_call):
        """Whether the agent's view of the state file shows the member's delivery fenced: an
        "uncertain" result, or the user's answer to one. The agent reads the file when its
        process has started; a bridge killed just after starting it leaves the call running, and
        the user may answer the uncertain outcome before the agent's first read. The user only
        answers outcomes seen uncertain, so an answer proves the fence came first."""
        if at_call.get("action") == "uncertain":
            return True
        decided = self.decisions.get(member)
        return decided is not None and at_call.get("confirmed") and \
            at_call.get("action") == decided

    def check(self, final=False):
        world = self.world
        for path in self.bridge_files():
            if path.endswith(".json") and not TEMPORARY.search(path):
                self.read(path)
        store = self.store()
        results = self.state().get("results") or {}
        acked = set(world.service.state()["received_ids"])

        for task_id in sorted(acked):
            history = self.read(self.history_path(task_id))
            if task_id not in store["tasks"] or not history or "payload" not in history:
                self.violation("acknowledged %s is missing from the store or its history"
                               % task_id)
        for task_id, held in store["tasks"].items():
            if held.get("received") and task_id not in acked:
                self.violation("%s is marked received but the service never got its receipt"
                               % task_id)

        delivered = {}
        for batch_id, at_call, known in self.deliveries():
            delivered.setdefault(batch_id, []).append(known)
            members = self.batch_members(store, batch_id)
            if not members or not all(self.fenced(m, at_call.get(m) or {}) for m in members):
                self.violation("batch %s reached the agent before every member %s was recorded "
                               "uncertain" % (batch_id[:12], members))
        for batch_id, calls in delivered.items():
            if len(calls) > 1:
                self.violation("batch %s reached the agent %d times" % (batch_id[:12],
                                                                        len(calls)))

        for task_id, result in results.items():
            if result.get("action") == "uncertain" and result.get("confirmed"):
                self.violation("%s is confirmed while uncertain" % task_id)
            if not result.get("confirmed") or result.get("action") not in ("ack", "fail"):
                continue
            decided = self.decisions.get(task_id)
            held = store["tasks"].get(task_id) or {}
            batch = store["batches"].get(held.get("batch_id"), {})
            needs_agent = batch.get("passthrough") or batch.get("opinions")
            calls = delivered.get(batch.get("id"), [])
            if decided is not None:
                if result["action"] != decided:
                    self.violation("%s settled %s but the user said %s"
                                   % (task_id, result["action"], decided))
            elif needs_agent and not (calls == [True] and result["action"] == "ack"):
                self.violation("%s settled %s without the user (deliveries: %s)"
                               % (task_id, result["action"], calls))
            elif not needs_agent and not (result["action"] == "ack"
                                          and result.get("record_only")):
                self.violation("%s settled %s without delivery or user" % (task_id,
                                                                         result["action"]))
        left = self.aged & self.temporaries()
        if left and self.alive.is_set():
            self.violation("aged temporary files survived the restart: %s" % sorted(left))
        if final and self.temporaries():
            self.violation("temporary files left after the drained run: %s"
                           % sorted(self.temporaries()))
        self.reviews.check(final)
        self.pumps.check(final=final)

    # --- the user and the agent ----------------------------------------------------------

    def waiting_for_user(self):
        """Tasks whose uncertain outcome the user has not answered yet."""
        results = self.state().get("results") or {}
        return sorted(t for t, r in results.items() if r.get("action") == "uncertain"
                      and not r.get("confirmed") and not r.get("resolution"))

    def resolve(self, task_id, kill=False):
        """`bridge resolve` for the task's batch; with `kill`, killed on the way."""
        store = self.store()
        held = store["tasks"].get(task_id)
        members = self.batch_members(store, held["batch_id"]) if held else [task_id]
        # The user answers as one who looked: a batch the agent never received is not
        # delivered. (Confirming it would wait for a reply receipt that no agent will write,
        # holding every later batch of its scope, as the rules intend for a wrong answer.)
        reached = held is not None and any(batch == held["batch_id"]
                                           for batch, _, _ in self.deliveries())
        action = next((self.decisions[m] for m in members if m in self.decisions),
                      self.rng.choice(["ack", "ack", "fail"]) if reached else "fail")
        for member in members:
            self.decisions[member] = action
        env = dict(self.world.env)
        argv = [BRIDGE, "-config", self.world.config, "resolve", "-task", task_id,
                "-action", action]
        if kill and FAULTS_LIB and self.rng.random() < 0.6:
            env.update(LD_PRELOAD=FAULTS_LIB, FAULTS_ACTION="kill",
                       FAULTS_OP=self.rng.choice(["rename", "fsync"]),
                       FAULTS_NTH=str(self.rng.randint(1, 6)), FAULTS_PATH=self.root)
            kill = False
        process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        if kill:
            time.sleep(self.rng.uniform(0, 0.08))
            process.kill()
        out, err = process.communicate(timeout=30)
        if process.returncode not in (0, -signal.SIGKILL):
            self.violation("bridge resolve -task %s -action %s exited %d: %s%s"
                           % (task_id, action, process.returncode, out, err))
        return process.returncode

    def act_as_agent(self):
        """The reply tool's receipt for every delivered batch, as the agent does when done."""
        for batch_id, _, _ in self.deliveries():
            receipt = self.world.state + ".reply-receipts/" + batch_id + ".json"
            if batch_id and not os.path.exists(receipt):
                self.world.complete_receipt(batch_id)

    # --- one point -----------------------------------------------------------------------

    def after_run(self, run):
        """What checks a request that a killed run sent just before its death and the service
        answers only now."""
        def on_request(record):
            self.check_ack_durable(record)
            self.reviews.on_request(record, run)
        return on_request

    def age_leftovers(self):
        self.aged = self.temporaries()
        past = time.time() - 7200
        for path in self.aged:
            os.utime(path, (past, past))

    def start_run(self, faults=None):
        env = dict(self.world.env)
        if faults:
            env.update(faults)
        self.alive.clear()
        self.runs += 1
        argv = [BRIDGE, "-config", self.world.config, "run"]
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True, env=env)
        self.process = process
        return process

    def kill(self, process, kind):
        if process.poll() is None:
            process.kill()
            self.count_kill(kind)

    def run_point(self):
        rng = self.rng
        self.offer_again()
        for _ in range(rng.choice([0, 1, 1, 2])):
            self.queue_flow()
        waiting = self.waiting_for_user()
        if waiting:
            # The user settles what waits for them; now and then the resolve is killed and
            # run again, as the user would.
            task_id = rng.choice(waiting)
            if rng.random() < 0.3:
                if self.resolve(task_id, kill=True) != 0:
                    self.count_kill("resolve")
                self.check()
            for task_id in self.waiting_for_user():
                self.resolve(task_id)
        self.act_as_agent()
        self.age_leftovers()

        kind = rng.choice(["delay", "line", "line", "request", "self", "review"])
        review = None
        if kind == "review":
            # A moment of the website review; the reviewer leaves new feedback for it.
            review = kind = rng.choice(REVIEW_KINDS)
            self.reviews.queue(UNKNOWN_TEXT)
        elif rng.random() < 0.3:
            self.reviews.queue(UNKNOWN_TEXT)
        self.reviews.offer()
        if kind == "self" and not FAULTS_LIB:
            kind = "delay"
        faults = None
        label = None
        if kind == "self" and review:
            # At the Nth flush of the review database or its rollback journal: inside the
            # intake, the acknowledgement, the claim of a job or its finish, or a report's
            # marking as sent.
            faults = {"LD_PRELOAD": FAULTS_LIB, "FAULTS_ACTION": "kill", "FAULTS_OP": "fsync",
                      "FAULTS_NTH": str(rng.randint(1, 16)), "FAULTS_PATH": ".state.reviews-"}
            label = "self review database fsync"
        elif kind == "self" and rng.random() < 0.4:
            # Before the Nth write or flush of a journal (the batch store's or the state
            # file's): a record not written, or written but not yet durable (and not yet
            # answered).
            op = rng.choice(["write", "fsync"])
            which, suffix = rng.choice([("journal", "/state.journal$"),
                                        ("state journal", ".state.journal$")])
            faults = {"LD_PRELOAD": FAULTS_LIB, "FAULTS_ACTION": "kill", "FAULTS_OP": op,
                      "FAULTS_NTH": str(rng.randint(1, 8)), "FAULTS_PATH": suffix}
            label = "self %s %s" % (which, op)
        elif kind == "self":
            op = rng.choice(["rename", "fsync", "link", "write"])
            faults = {"LD_PRELOAD": FAULTS_LIB, "FAULTS_ACTION": "kill", "FAULTS_OP": op,
                      "FAULTS_NTH": str(rng.randint(1, 40)), "FAULTS_PATH": self.root}
            label = "self " + op
        trigger = None
        if kind == "line":
            trigger = rng.choice(REVIEW_LINES if review else LINE_TRIGGERS)
        elif kind == "request":
            trigger = rng.choice(REVIEW_REQUESTS if review else REQUEST_TRIGGERS)
        extra = rng.uniform(0, 0.3)
        limit = rng.uniform(0.3, 4.0) if kind == "delay" else 4.0
        pump = self.pumps.plan() if rng.random() < 0.5 else None

        process = self.start_run(faults)
        run = self.runs
        fired = threading.Event()

        def on_request(record):
            self.alive.set()
            self.check_ack_durable(record)
            self.reviews.on_request(record, run)
            if kind == "request" and trigger[1](record) and not fired.is_set():
                fired.set()
                time.sleep(extra / 10)
                self.kill(process, "request " + trigger[0])

        def read_lines():
            for text in process.stderr:
                self.alive.set()
                if kind != "line" or fired.is_set():
                    continue
                try:
                    line = json.loads(text)
                except ValueError:
                    continue
                module, status = trigger
                if ((module is None or line.get("module") == module)
                        and (status is None or line.get("status") == status)):
                    fired.set()
                    threading.Timer(extra, self.kill, (process, "line %s/%s"
                                                       % (module or "*", status or "*"))).start()

        def kill_in_execution():
            # While the runtime runs a review job (it takes EXECUTION_MS), or just after.
            if wait_for_execution(self.reviews, executed, fired, time.monotonic() + limit):
                fired.set()
                time.sleep(extra)
                self.kill(process, "review execution")

        self.world.service.on_request = on_request
        reader = threading.Thread(target=read_lines, daemon=True)
        reader.start()
        helpers = []
        if kind == "execution":
            executed = len(self.reviews.executions())
            helpers.append(threading.Thread(target=kill_in_execution, daemon=True))
            helpers[-1].start()
        if pump:
            helpers.append(start_round(self.pumps, pump))
        try:
            process.wait(timeout=limit)
            if kind == "self":
                self.count_kill(label)
        except subprocess.TimeoutExpired:
            self.kill(process, "delay" if kind == "delay" else "late " + (
                "review " if review else "") + kind)
        fired.set()
        process.wait(timeout=10)
        for helper in helpers:
            helper.join(60)
        reader.join(10)
        process.stderr.close()
        self.world.service.on_request = self.after_run(run)
        self.world.kill_simulated_agents()
        if process.returncode != -signal.SIGKILL:
            self.violation("run ended with status %s instead of being killed"
                           % process.returncode)
        self.check()

    # --- the end -------------------------------------------------------------------------

    def settled(self):
        store = self.store()
        state = self.world.service.state()
        return (not state["queued"] and set(self.queued) <= set(state["received_ids"])
                and all(t["finished"] for t in store["tasks"].values())
                and all(b["phase"] == "done" for b in store["batches"].values())
                and self.reviews.settled())

    def finish(self):
        """Runs until everything queued is acknowledged, delivered and settled, resolving what
        waits for the user between runs; then drains the last run and checks once more."""
        self.point += 1
        # A long matrix leaves a backlog of batches, delivered one at a time: time for each.
        backlog = sum(b["phase"] != "done" for b in self.store()["batches"].values())
        deadline = time.monotonic() + 120 + 3 * backlog
        while True:
            self.offer_again()
            for task_id in self.waiting_for_user():
                self.resolve(task_id)
            self.act_as_agent()
            self.age_leftovers()
            self.reviews.offer()
            process = self.start_run()
            run = self.runs
            reader = threading.Thread(target=lambda: [self.alive.set() for _ in process.stderr],
                                      daemon=True)
            reader.start()
            self.world.service.on_request = lambda r: (self.alive.set(),
                                                       self.check_ack_durable(r),
                                                       self.reviews.on_request(r, run))
            end = time.monotonic() + 25
            while time.monotonic() < end and not (self.alive.is_set() and (
                    self.settled() or self.waiting_for_user())):
                self.act_as_agent()
                time.sleep(0.2)
            if not self.alive.wait(10):
                self.violation("the last run showed no sign of life")
            process.send_signal(signal.SIGUSR1)
            status = process.wait(timeout=60)
            reader.join(10)
            process.stderr.close()
            self.world.service.on_request = self.after_run(run)
            if status != 0:
                self.violation("the drained run exited %d" % status)
            if self.settled() or time.monotonic() > deadline:
                break
        if not self.settled():
            self.violation("the flow did not settle: queued %s, store not done, review jobs %s"
                           % (self.world.service.state()["queued"], self.reviews.counts()))
        self.pumps.drain()
        self.check(final=True)

    def run(self):
        self.say("kill matrix: seed %d, %d points, in %s" % (self.seed, self.points, self.root))
        self.world = Sandbox(self.root, push=True).start()
        self.reviews = ReviewSide(self)
        self.pumps = PumpSide(self)
        try:
            self.pumps.start()
            self.reviews.start()
            delay = {"delay_ms": 150}
            by_text = {UNKNOWN_TEXT: {"delay_ms": 150, "exit_code": 1}}
            by_text.update(self.reviews.helper_steps())
            self.world.helper_script({
                "execute": delay, "capture": [self.world.state],
                "capture_bytes": [self.world.state + ".journal"],
                "by_text": {"execute": by_text}})
            self.world.openclaw_script({"agent": delay, "capture": [self.world.state],
                                        "capture_bytes": [self.world.state + ".journal"]})
            self.world.write_config()
            started = time.monotonic()
            for self.point in range(1, self.points + 1):
                self.run_point()
                if self.point % 50 == 0:
                    self.say("point %d: %d handoffs, %d violations, %.0f s" % (
                        self.point, len(self.queued), len(self.violations),
                        time.monotonic() - started))
            self.finish()
        finally:
            self.world.stop()
            self.pumps.stop()
        self.say("kill matrix: seed %d, %d points, %d handoffs, %d resolutions by the user, "
                 "%d violations" % (self.seed, self.points, len(self.queued),
                                    len(self.decisions), len(self.violations)))
        self.say("website review jobs: %d items, %d executions, phases %s, results sent again "
                 "after a kill cut off their answer: %s" % (
                     len(self.reviews.items), len(self.reviews.executions()),
                     self.reviews.counts(), self.reviews.repeats))
        self.say("notifications: %d pumps, %d messages, %d resolutions by the user, "
                 "deliveries %s" % (self.pumps.pumps, len(self.pumps.sim.delivered),
                                    self.pumps.resolutions, self.pumps.counts()))
        self.say("kill moments: " + ", ".join("%s %d" % (k, n)
                                              for k, n in sorted(self.kills.items())))
        for point, text in self.violations:
            self.say("  seed %d point %d: %s" % (self.seed, point, text))
        return not self.violations


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=30)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--dir", help="where the sandbox lives (kept); a fresh one by default")
    args = parser.parse_args(argv)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2 ** 32)
    root = args.dir or tempfile.mkdtemp(prefix="bridge-kill-matrix-")
    ok = Matrix(root, seed, args.points).run()
    if ok and not args.dir:
        shutil.rmtree(root, ignore_errors=True)
    else:
        print("files kept in " + root, flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
