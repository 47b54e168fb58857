"""Tells in plain words what happens in a running sandbox, as it happens.

Everything it says comes from what the parties themselves record: the bridge's progress lines
(its standard error), the service simulator's records (what it handed out and what was
acknowledged), the simulated agents' call records, and the files the bridge keeps for the
desktop client (the batch store, the received history, the notification events)."""

import json
import os
import sys
import threading
import time

from sim import openclaw_sim as oc

# What a wait or failure code means to the user watching.
CODE_WORDS = {
    "reply_outcome_unknown": "the agent has not yet reported how it answered the previous batch "
                             "of this pull request",
    "previous_batch_needs_review": "an earlier batch of this pull request waits for the user",
    "execution_outcome_unknown": "the agent may or may not have received it: the bridge will "
                                 "not guess, the user decides",
    "runtime_busy": "the agent is busy; the bridge tries again in 30 s",
    "delivery_confirmed_not_delivered": "the user said it never arrived",
}

PHASE_WORDS = {
    "waiting": "collecting",
    "ready": "due for delivery",
    "running": "being delivered",
    "done": "done",
}


def short(batch_id):
    return batch_id[:8]


def quote(text, limit=60):
    text = " ".join(str(text).split())
    return "“" + (text if len(text) <= limit else text[:limit - 1] + "…") + "”"


def describe_message(message):
    """A few words about a handoff's message (review events or a pass-through note)."""
    try:
        value = json.loads(message)
    except (TypeError, ValueError):
        return "a message"
    if not isinstance(value, dict):
        return "a message"
    events = value.get("events")
    if isinstance(events, list) and events:
        parts = []
        for event in events:
            if isinstance(event, dict) and event.get("comment_id") is not None:
                parts.append("comment %s %s" % (event["comment_id"], quote(event.get("body", ""),
                                                                          40)))
        if parts:
            return "review " + ", ".join(parts)
    if value.get("type") == "note":
        return "note " + quote(value.get("text", ""))
    return "a %s message" % value.get("type", "JSON")


def pull_request(task):
    obj = task.get("object") or {}
    if obj.get("kind") == "pull_request":
        return "pull request #%s" % obj.get("native_id")
    return obj.get("externalId") or "an artifact"


class Narrator:
    def __init__(self, world, out=None, interval=0.1):
        self.world = world
        self.out = out or sys.stdout
        self.interval = interval
        self.started = time.monotonic()
        self._lock = threading.Lock()
        self._claimed = 0
        self._acknowledged = 0
        self._agent_records = {"helper": 0, "openclaw": 0}
        self._batches = {}  # id -> (phase, members, wait reason)
        self._notices = set()
        self._waits = set()
        self._poll_lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None

    # --- life ----------------------------------------------------------------------------

    def start(self):
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Stops watching after one last look, so nothing recorded so far goes untold."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        self.poll()

    def _watch(self):
        while not self._stop.wait(self.interval):
            self.poll()

    # --- telling -------------------------------------------------------------------------

    def say(self, who, text):
        with self._lock:
            elapsed = time.monotonic() - self.started
            print("[%5.1fs] %-9s %s" % (elapsed, who, text), file=self.out, flush=True)

    def heading(self, text):
        with self._lock:
            print("\n== " + text, file=self.out, flush=True)

    def task_words(self, task_id, task=None):
        """The handoff as the bridge stored it in its received history."""
        task = task or (self.world.history(task_id).get("payload") or {})
        return "%s (%s on %s)" % (task_id, describe_message(task.get("message")),
                                  pull_request(task))

    # --- the bridge's progress lines -----------------------------------------------------

    def on_line(self, line):
        # What the files and the simulators already show happened before this line was written.
        self.poll()
        if isinstance(line, str):
            if line:
                self.say("bridge", "says " + quote(line))
            return
        module, status = line.get("module"), line.get("status")
        error = line.get("error", "")
        if module == "push" and status == "connected":
            self.say("bridge", "push channel connected: the service can wake it at once")
        elif module == "delivery" and status in ("waiting", "uncertain"):
            key = (line.get("task_id"), error)
            if key not in self._waits:
                self._waits.add(key)
                verb = "is held" if status == "uncertain" else "waits"
                self.say("bridge", "%s %s: %s" % (line.get("task_id"), verb,
                                                   CODE_WORDS.get(error, error)))
        elif status == "executing":
            self.say("bridge", "starts a delivery through %s" % module)
        elif status == "execution_enqueued":
            self.say("bridge", "%s took the delivery into its queue" % module)
        elif status == "needs_attention" and module not in ("delivery",):
            self.say("bridge", "%s needs attention: %s" % (module, CODE_WORDS.get(error, error)))

    # --- the simulators' records and the bridge's files ----------------------------------

    def poll(self):
        with self._poll_lock:
            self._poll_all()

    def _poll_all(self):
        self._poll_service()
        self._poll_agents()
        self._poll_batches()
        self._poll_notices()

    def _poll_service(self):
        state = self.world.service.state() if self.world.service is not None else None
        if state is None:
            return
        for task_id in state["claimed"][self._claimed:]:
            self.say("service", "hands out %s" % task_id)
        self._claimed = len(state["claimed"])
        fresh = state["received_ids"][self._acknowledged:]
        if fresh:
            self.say("service", "receives the bridge's acknowledgement of %s (sent once the "
                     "bridge had stored them)" % ", ".join(fresh))
        self._acknowledged = len(state["received_ids"])

    def _poll_agents(self):
        for name, path in (("helper", self.world.helper_record),
                           ("openclaw", self.world.openclaw_record)):
            records = oc.read_records(path)
            for record in records[self._agent_records[name]:]:
                self._tell_agent_call(record)
            self._agent_records[name] = len(records)

    def _tell_agent_call(self, record):
        if record.get("mode") in ("execute", "enqueue"):
            given = record.get("input") or {}
            runtime = (given.get("context") or {}).get("runtime", "the runtime")
            given_id = given.get("id", "?")
            if given_id.startswith("batch-"):
                given_id = "batch " + short(given_id[len("batch-"):])
            self.say("agent", "%s conversation receives %s: %s" % (
                runtime, given_id, describe_message(given.get("message"))))
        elif record.get("command") == "agent":
            params = record.get("params") or {}
            self.say("agent", "OpenClaw session %s receives %s through the gateway" % (
                params.get("sessionId"), describe_message(params.get("message"))))

    def _poll_batches(self):
        disk = self.world.store()
        for batch_id, batch in sorted(disk.get("batches", {}).items(),
                                      key=lambda item: (item[1].get("created_ms", 0), item[0])):
            now = (batch.get("phase"), tuple(batch.get("members", [])),
                   batch.get("wait_reason", ""))
            before = self._batches.get(batch_id)
            if before == now:
                continue
            self._batches[batch_id] = now
            self._tell_batch(batch, before, disk.get("tasks", {}))

    def _tell_batch(self, batch, before, tasks):
        name = "batch " + short(batch["id"])
        members = batch.get("members", [])
        joined = members if before is None else members[len(before[1]):]
        for task_id in joined:
            if before is None and task_id == members[0]:
                kind = ("pass-through, delivered as it is" if batch.get("passthrough")
                        else "review comments, held 10 s after the last one"
                        if batch.get("opinions") else "nothing new to deliver")
                self.say("bridge", "%s opens %s (%s)" % (self.task_words(task_id), name, kind))
            else:
                self.say("bridge", "%s joins %s; the 10 s hold starts again" % (
                    self.task_words(task_id), name))
        if before is None or before[0] != batch.get("phase"):
            phase = PHASE_WORDS.get(batch.get("phase"), batch.get("phase"))
            outcome = ""
            if batch.get("phase") == "done":
                results = {(self.world.result(m) or {}).get("action", "?") for m in members}
                outcome = ": outcome " + "/".join(sorted(results))
            if before is not None or batch.get("phase") != "waiting":
                self.say("bridge", "%s (%s) is %s%s" % (name, ", ".join(members), phase, outcome))

    def _poll_notices(self):
        for name, event in self.world.notification_events().items():
            if name in self._notices or not event:
                continue
            self._notices.add(name)
            targets = ", ".join(d["target"]["name"] for d in event.get("deliveries", []))
            self.say("desktop", "notification %s for %s, to be sent to %s" % (
                quote(event.get("title", "")), event.get("taskId"), targets or "nobody"))


def task_summary(world, task_id):
    """One line about a task's final state, for the closing report."""
    result = world.result(task_id) or {}
    batch = world.batch_of(task_id) or {}
    return "%s: %s%s, batch %s %s" % (
        task_id, result.get("action", "none"), " (confirmed)" if result.get("confirmed") else "",
        short(batch.get("id", "?")), batch.get("phase", "missing"))


def where(world):
    """Where the sandbox keeps what it wrote."""
    rel = lambda path: os.path.relpath(path, world.root)
    return [
        ("configuration", rel(world.config)),
        ("state file (results)", rel(world.state)),
        ("batch store", rel(world.store_file)),
        ("received history", rel(world.history_dir) + "/"),
        ("notification events", rel(world.notices_dir) + "/"),
        ("binding store", rel(world.bindings.path)),
        ("desktop client socket", rel(world.desktop.path) if world.desktop else "desktop/"),
        ("agents' call records", rel(os.path.dirname(world.helper_record)) + "/"),
        ("service request log", rel(world.service.log_path) if world.service else "service/"),
        ("the sandbox itself", "sandbox.json (key and addresses), env.sh (its variables)"),
    ]
