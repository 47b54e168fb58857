"""The website review side of the kill -9 matrix (kill_matrix.py).

The desktop client keeps one open review round for the hermes conversation; the reviewer leaves
one or two feedback items now and then (a withdrawal of earlier feedback among them), which the
service offers in its pending answer until the bridge has recorded them as jobs. `bridge run`
takes them in, acknowledges them, runs them through the runtime helper and flushes their reports,
and is killed in between.

Checks, on the service's side while a request is answered:
- an acknowledgement ("received", and the "processing" result of sequence 1) goes out only while
  the job is still recorded "received": once the job is "ready" it is never acknowledged again;
- a stored report goes out only while its row is unsent, with exactly the stored payload, after
  the job's acknowledgement and every earlier report of the job were accepted and recorded sent;
- a report reaches the service twice only across a kill (the answer of the first was cut off
  before the row was marked sent), and then with the same body.
After every kill:
- no job reached the agent twice, unless its outcome was recorded "unknown" in between; a job that
  reached the agent is never "received" or "ready" again (its claim was durable first);
- the review database passes its integrity check, every phase is one of the job phases, every
  stored body and unsent payload parses, and a sent report has no payload and a fingerprint.
After the final drained run: every job is finished ("waiting", "done", "unknown" or "superseded"),
every report is sent, and the service got the acknowledgement and every report of every job that
was not superseded.
"""

import fcntl
import json
import re
import sqlite3
import threading
import time

from sandbox.world import INSTANCE
from sim.review_store import ReviewStore, item, job_ref

PENDING = "/api/collaboration/v1/device/pending"
FEEDBACK = re.compile(r"^/api/collaboration/v1/spaces/([^/]+)/feedback/([^/]+)/(received|result)$")
ROUND = "round-1"
# The round's conversation. Not the handoffs' one: deliveries into one conversation exclude each
# other, and every handoff batch that meets a running job is held back for 30 seconds, which
# would starve the handoff flow of runs that last a few seconds.
SESSION = "review-session-1"
ACK = {"status": "processing", "summary": "Received by the original device."}
PHASES = {"received", "ready", "running", "waiting", "done", "unknown", "superseded"}
FINISHED = {"waiting", "done", "unknown", "superseded"}
# The review job messages, told apart from batch messages (which are JSON).
MESSAGE_STARTS = ("Pivrex collaboration.", "Pivrex website review:")
# The runtime takes this long over a review job, so that kills land during its execution.
EXECUTION_MS = 300


def is_review_call(record):
    return str(record.get("input", {}).get("message", "")).startswith(MESSAGE_STARTS)


class ReviewSide:
    def __init__(self, matrix):
        self.matrix = matrix
        self.world = matrix.world
        self.path = "%s.reviews-%s.sqlite" % (self.world.state, self.world.partition)
        self.store = ReviewStore(self.path)
        self.items = {}  # job reference -> the item as offered
        self.next_item = 0
        self.accepted = {}  # (job reference, sequence) -> (body, run) of its first arrival
        # Results the service got again after a kill cut off their answer, by kind
        # ("acknowledgement" for sequence 1, "report" for the stored ones).
        self.repeats = {"acknowledgement": 0, "report": 0}
        self.unknown_after = {}  # job reference -> its executions when first seen "unknown"
        self.lock = threading.Lock()
        self.executed = []  # job references that reached the agent, in order
        self.read_to = 0  # how far the runtime helper's record has been read

    def helper_steps(self):
        """The runtime helper's steps for review messages (by text), after the matrix's own."""
        return {start: {"delay_ms": EXECUTION_MS} for start in MESSAGE_STARTS}

    def start(self):
        self.store.create()
        context = {"runtime": "hermes", "instanceId": INSTANCE, "profile": "",
                   "conversationRef": SESSION, "sessionRef": SESSION, "host": "desktop"}
        self.store.add_round(ROUND, ReviewStore.target(SESSION, INSTANCE, context), active=2)
        self.offer()

    # --- the flow ------------------------------------------------------------------------

    def queue(self, unknown_text):
        """One or two new feedback items; now and then a withdrawal of earlier feedback, or an
        item whose delivery the runtime helper leaves unknown."""
        rng = self.matrix.rng
        for _ in range(rng.randint(1, 2)):
            self.next_item += 1
            item_id = "%048x" % self.next_item
            earlier = [i["id"] for i in self.items.values() if i.get("kind") != "delete"]
            if earlier and rng.random() < 0.1:
                value = item(item_id, ROUND, "Withdrawn", kind="delete",
                             feedbackId=rng.choice(earlier))
            elif rng.random() < 0.15:
                value = item(item_id, ROUND, "%s fix spot %d" % (unknown_text, self.next_item))
            else:
                value = item(item_id, ROUND, "Fix spot %d on the page" % self.next_item)
            self.items[job_ref(ROUND, item_id)] = value
        self.offer()

    def offer(self):
        """The service offers every item the bridge has not recorded as a job yet."""
        jobs = {ref for ref, in self.rows("SELECT ref FROM jobs")}
        waiting = [value for ref, value in self.items.items() if ref not in jobs][:40]
        self.world.service.set_pending({"items": waiting, "closed": [], "missing": [],
                                        "active": [ROUND]})

    # --- the database --------------------------------------------------------------------

    def rows(self, sql, params=()):
        """The rows of a query; a database that cannot be read is a violation."""
        for attempt in range(3):
            try:
                return self.store.rows(sql, params)
            except sqlite3.OperationalError as err:
                if "locked" not in str(err) or attempt == 2:
                    self.matrix.violation("the review database does not read: %s" % err)
                    return []
            except sqlite3.DatabaseError as err:
                self.matrix.violation("the review database does not read: %s" % err)
                return []
        return []

    def phase(self, ref):
        found = self.rows("SELECT phase FROM jobs WHERE ref=?", (ref,))
        return found[0][0] if found else None

    def executions(self):
        """The job reference of every review message that reached the agent, in order. The
        runtime helper's record only grows: what was read before is not read again."""
        with self.lock:
            try:
                with open(self.world.helper_record, "rb") as f:
                    # A writer appends under an exclusive lock: no half record is read.
                    fcntl.flock(f, fcntl.LOCK_SH)
                    f.seek(self.read_to)
                    data = f.read()
            except FileNotFoundError:
                return list(self.executed)
            self.read_to += len(data)
            for line in data.splitlines():
                record = json.loads(line) if line.strip() else {}
                if record.get("mode") == "execute" and not record.get("violation") \
                        and is_review_call(record):
                    self.executed.append(record["input"]["id"])
            return list(self.executed)

    # --- checks on the service's side ----------------------------------------------------

    def on_request(self, record, run):
        """Checks an acknowledgement or result as the service is about to accept it."""
        match = FEEDBACK.match(record["path"])
        if not match:
            return
        round_id, feedback, kind = match.groups()
        body = record["json"] if isinstance(record["json"], dict) else {}
        revision = body.get("revision")
        ref = job_ref(round_id, feedback, revision if isinstance(revision, int) else 0)
        sequence = body.get("sequence") if kind == "result" else None
        say = self.matrix.violation
        if kind == "received" or sequence == 1:
            phase = self.phase(ref)
            if phase != "received":
                say("review job %s acknowledged (%s) while recorded %s" % (
                    ref[:12], kind if sequence is None else "result 1", phase))
            if sequence == 1 and body != dict(ACK, revision=revision, sequence=1):
                say("review job %s acknowledged with %s" % (ref[:12], body))
            if kind == "received":
                return
        else:
            self.check_report(ref, revision, sequence, body)
        with self.lock:
            first = self.accepted.get((ref, sequence))
            if first is None:
                self.accepted[(ref, sequence)] = (body, run)
            elif first[1] == run:
                say("result %s of review job %s sent twice by one run" % (sequence, ref[:12]))
            elif first[0] != body:
                say("result %s of review job %s sent again with another body: %s, then %s"
                    % (sequence, ref[:12], first[0], body))
            else:
                self.repeats["acknowledgement" if sequence == 1 else "report"] += 1

    def check_report(self, ref, revision, sequence, body):
        say = self.matrix.violation
        stored = self.rows("SELECT sequence, payload, sent FROM reports WHERE ref=? "
                           "ORDER BY sequence", (ref,))
        row = next((r for r in stored if r[0] == sequence), None)
        if row is None:
            say("report %s of review job %s sent but never stored" % (sequence, ref[:12]))
            return
        if row[2]:
            say("report %s of review job %s sent again after it was recorded sent"
                % (sequence, ref[:12]))
        else:
            try:
                payload = json.loads(row[1])
            except ValueError:
                payload = None  # the check after the kill reports it
            if isinstance(payload, dict) and body != dict(payload, revision=revision,
                                                          sequence=sequence):
                say("report %s of review job %s sent as %s, stored as %s"
                    % (sequence, ref[:12], body, row[1]))
        earlier = [s for s, _, sent in stored if s < sequence and not sent]
        with self.lock:
            acknowledged = (ref, 1) in self.accepted
        if earlier or not acknowledged:
            say("report %s of review job %s sent before %s" % (
                sequence, ref[:12], "its report %s" % earlier[0] if earlier
                else "its acknowledgement"))

    # --- checks after every kill ---------------------------------------------------------

    def check(self, final=False):
        say = self.matrix.violation
        integrity = self.rows("PRAGMA integrity_check")
        if integrity != [("ok",)]:
            say("the review database fails its integrity check: %s" % integrity[:3])
        jobs = {ref: (phase, body) for ref, phase, body in
                self.rows("SELECT ref, phase, body FROM jobs")}
        reports = self.rows("SELECT ref, sequence, payload, sent, fingerprint FROM reports")
        for ref, (phase, body) in jobs.items():
            if phase not in PHASES:
                say("review job %s has the phase %r" % (ref[:12], phase))
            if body is not None and parses(body) is None:
                say("review job %s has a body that does not parse: %r" % (ref[:12], body))
        for ref, sequence, payload, sent, fingerprint in reports:
            if sent and (payload or not fingerprint):
                say("sent report %s of review job %s keeps %r, fingerprint %r"
                    % (sequence, ref[:12], payload, fingerprint))
            if not sent and not isinstance(parses(payload), dict):
                say("report %s of review job %s does not parse: %r" % (sequence, ref[:12],
                                                                        payload))
        executed = {}
        for ref in self.executions():
            executed[ref] = executed.get(ref, 0) + 1
        for ref, (phase, _) in jobs.items():
            if phase == "unknown":
                self.unknown_after.setdefault(ref, executed.get(ref, 0))
        for ref, count in executed.items():
            unknown = self.unknown_after.get(ref)
            if count > 1 and not (unknown and count <= unknown + 1):
                say("review job %s reached the agent %d times" % (ref[:12], count))
            phase = jobs.get(ref, (None,))[0]
            if phase in ("received", "ready"):
                say("review job %s reached the agent and is %s again" % (ref[:12], phase))
        if final:
            self.check_final(jobs, reports)

    def check_final(self, jobs, reports):
        say = self.matrix.violation
        for ref in self.items:
            if ref not in jobs:
                say("feedback item of review job %s never became a job" % ref[:12])
        for ref, (phase, _) in jobs.items():
            if phase not in FINISHED:
                say("review job %s is still %s after the drained run" % (ref[:12], phase))
        stored = {}
        for ref, sequence, _, sent, _ in reports:
            stored.setdefault(ref, set()).add(sequence)
            if not sent:
                say("report %s of review job %s is unsent after the drained run"
                    % (sequence, ref[:12]))
        with self.lock:
            accepted = set(self.accepted)
        for ref, (phase, _) in jobs.items():
            if phase == "superseded":
                continue
            want = {1} | stored.get(ref, set())
            got = {s for r, s in accepted if r == ref}
            if got != want:
                say("review job %s: the service got results %s, the database holds %s"
                    % (ref[:12], sorted(got), sorted(want)))

    def settled(self):
        jobs = dict(self.rows("SELECT ref, phase FROM jobs"))
        unsent = self.rows("SELECT count(*) FROM reports WHERE sent=0")
        return (set(self.items) <= set(jobs) and all(p in FINISHED for p in jobs.values())
                and unsent == [(0,)])

    def counts(self):
        phases = {}
        for phase, in self.rows("SELECT phase FROM jobs"):
            phases[phase] = phases.get(phase, 0) + 1
        return phases


def parses(text):
    """The JSON value of `text`, or None when it does not parse."""
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return None


def wait_for_execution(side, before, stop, deadline):
    """True once a review job reached the agent after `before` executions (False when `stop` is
    set or the deadline passes)."""
    while not stop.is_set() and time.monotonic() < deadline:
        if len(side.executions()) > before:
            return True
        time.sleep(0.02)
    return False
