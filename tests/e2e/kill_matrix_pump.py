"""The notification side of the kill -9 matrix (kill_matrix.py).

The desktop client's notification policy names one Feishu bot application target, so `bridge run`
writes a notification event for every handoff it takes in. While `run` lives, the desktop client
runs `bridge notifications pump` now and then (the open-platform simulator takes each message and
answers it a little later, and now and then its answer is lost) and kills it with SIGKILL at one
moment: before a send (at the publish of "running", or at its flush), during a send (while the
message waits for its answer), after a send (at the publish of its outcome), or after a random
delay. Then it runs the pump again, as the desktop client does. The user (this script) settles
every uncertain delivery with `bridge notifications resolve`, as one who looked at the chat: "ack"
when the platform holds the message, "fail" when it does not.

Checks after every pump:
- no notification sent twice: the platform never gets two requests with one idempotency key;
- a delivery recorded "sent" is one the platform holds, and a delivery the platform holds is
  never "pending", "failed" or "cancelled" (it would be sent again, or is recorded as not sent);
- no delivery is left "running" once the next pump has ended, and that pump ends well;
- every event file parses (the matrix's file check covers the journal).
After the final drain: every delivery is "sent", or "failed" as the user confirmed it unsent.
"""

import json
import os
import signal
import subprocess
import threading
import time

from sandbox.world import BRIDGE, sha
from sim.open_platform_sim import OpenPlatformSim

APP_ID = "cli_matrix0001"
APP_SECRET = "matrix-app-secret"
TARGET_ID = sha("matrix-target")
TARGET_KEY = sha("matrix-receiver")
MESSAGES = "/open-apis/im/v1/messages"
# The platform answers a message this long after it took it: a kill in between lands during the
# send.
ANSWER_DELAY = 0.2
KINDS = ["before", "before", "during", "during", "after", "after", "delay"]


def target():
    return {"locale": "en", "provider": "feishu", "id": TARGET_ID, "key": TARGET_KEY,
            "name": "Me", "kind": "app", "enabled": True, "appId": APP_ID,
            "receiver": "open_id", "address": "ou_me01"}


def idempotency_key(event_key, target_key):
    return sha(event_key + "\0" + target_key)[:32]


class PumpSide:
    def __init__(self, matrix):
        self.matrix = matrix
        self.world = matrix.world
        self.sim = None
        self.resolutions = 0
        self.pumps = 0

    def start(self):
        self.sim = OpenPlatformSim(os.path.join(self.matrix.root, "open-platform")).start()
        self.sim.apps = {APP_ID: APP_SECRET}
        take = self.sim._message

        def take_then_answer_late(body, record):
            answer = take(body, record)
            time.sleep(ANSWER_DELAY)
            return answer

        self.sim._message = take_then_answer_late
        self.world.write_notification_policy({
            "version": 1, "enabled": True, "scope": "all", "accountLocale": "en",
            "targets": [target()]})
        return self

    def stop(self):
        if self.sim is not None:
            self.sim.stop()

    # --- the desktop client --------------------------------------------------------------

    def plan(self):
        """What one pump round does, drawn on the matrix's thread (the round runs beside it)."""
        rng = self.matrix.rng
        kind = rng.choice(KINDS)
        plan = {"kind": kind, "extra": rng.uniform(0, 0.15 if kind == "during" else 0.6),
                "lose": rng.random() < 0.1}
        if kind in ("before", "after"):
            # Each send is published twice: "running" before it, its outcome after it. Each
            # publish flushes its temporary file, renames it and flushes the folder.
            send = rng.randint(0, 1)
            op, nth = "rename", 2 * send + (1 if kind == "before" else 2)
            if kind == "before" and rng.random() < 0.5:
                op, nth = "fsync", rng.randint(1, 2)
            plan["faults"] = {"LD_PRELOAD": self.matrix.faults_lib, "FAULTS_ACTION": "kill",
                              "FAULTS_OP": op, "FAULTS_PATH": self.world.notices_dir,
                              "FAULTS_NTH": str(nth)}
        return plan

    def env(self, command, faults=None):
        env = dict(self.world.env, **self.sim.env())
        env["PIVREX_NOTIFICATION_INPUT"] = json.dumps(dict(
            {"dir": self.world.notices_dir, "credentials": {TARGET_ID: {"secret": APP_SECRET}}},
            **command))
        env.update(faults or {})
        return env

    def start_command(self, action, command=None, faults=None):
        # Standard input stays open while it runs: closing it asks the pump to stop.
        return subprocess.Popen([BRIDGE, "notifications", action],
                                env=self.env(command or {}, faults), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish_command(self, process, what):
        try:
            process.wait(timeout=40)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
            self.matrix.violation("%s did not end within 40 s" % what)
        out, err = process.stdout.read(), process.stderr.read()
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()
        return process.returncode, out, err

    def pump(self):
        """One pump to its end; a pump that ends badly is a violation."""
        self.pumps += 1
        status, out, err = self.finish_command(self.start_command("pump"), "the pump")
        if status != 0:
            self.matrix.violation("the pump exited %d: %s%s" % (status, out, err))
        return status

    def round(self, plan):
        """The desktop client's pump killed as planned, then run again."""
        self.resolve_uncertain()
        if plan["lose"]:
            self.sim.lose_answers = 1
        sent = len(self.sim.requests(path=MESSAGES))
        faults = plan.get("faults") if self.matrix.faults_lib else None
        process = self.start_command("pump", faults=faults)
        self.pumps += 1
        if plan["kind"] == "during":
            # Once a message reached the platform, before its answer is back (a pump with
            # nothing to send ends by itself).
            deadline = time.monotonic() + 10
            while process.poll() is None and time.monotonic() < deadline:
                if len(self.sim.requests(path=MESSAGES)) > sent:
                    time.sleep(plan["extra"])
                    break
                time.sleep(0.01)
            process.kill()
        elif plan["kind"] == "delay":
            time.sleep(plan["extra"])
            process.kill()
        status, out, err = self.finish_command(process, "the pump")
        self.sim.lose_answers = 0
        if status == -signal.SIGKILL:
            self.matrix.count_kill("pump %s send" % plan["kind"] if plan["kind"] != "delay"
                                   else "pump delay")
        elif status != 0:
            self.matrix.violation("the pump exited %d: %s%s" % (status, out, err))
        self.check()
        self.pump()
        self.check(after_pump=True)

    def resolve_uncertain(self):
        """The user settles every uncertain delivery as the chat shows it."""
        delivered = self.delivered()
        for key, event in self.events().items():
            for delivery in event.get("deliveries") or []:
                if delivery.get("status") != "uncertain":
                    continue
                found = idempotency_key(key, delivery["target"]["key"]) in delivered
                process = self.start_command("resolve", {
                    "event": key, "outcome": "ack" if found else "fail",
                    "target": {"id": delivery["target"]["id"]}})
                status, out, err = self.finish_command(process, "notifications resolve")
                self.resolutions += 1
                if status != 0:
                    self.matrix.violation("notifications resolve exited %d: %s%s"
                                          % (status, out, err))

    # --- what happened -------------------------------------------------------------------

    def events(self):
        events = {}
        try:
            names = os.listdir(self.world.notices_dir)
        except FileNotFoundError:
            return events
        for name in sorted(names):
            if len(name) == 69 and name.endswith(".json"):
                event = self.matrix.read(os.path.join(self.world.notices_dir, name))
                if event is not None:
                    events[name[:-len(".json")]] = event
        return events

    def delivered(self):
        return {d["body"].get("uuid") for d in list(self.sim.delivered)}

    def check(self, after_pump=False, final=False):
        say = self.matrix.violation
        sends = {}
        for request in self.sim.requests(path=MESSAGES):
            uuid = (request["json"] or {}).get("uuid")
            sends[uuid] = sends.get(uuid, 0) + 1
        for uuid, count in sends.items():
            if count > 1:
                say("notification %s sent %d times" % (uuid, count))
        delivered = self.delivered()
        for key, event in self.events().items():
            for delivery in event.get("deliveries") or []:
                status = delivery.get("status")
                held = idempotency_key(key, delivery["target"]["key"]) in delivered
                if status == "sent" and not held:
                    say("notification %s recorded sent but the chat never got it" % key[:12])
                if held and status in ("pending", "failed", "cancelled"):
                    say("notification %s is in the chat but recorded %s" % (key[:12], status))
                if after_pump and status == "running":
                    say("notification %s left running after the next pump" % key[:12])
                if final and status != "sent" and not (
                        status == "failed" and delivery.get("error") ==
                        "notification_confirmed_not_sent"):
                    say("notification %s is %s after the last pump" % (key[:12], status))

    def drain(self):
        """Pumps until nothing waits, settling what is uncertain between pumps; stops early when
        a pump changes nothing (the final check then names what is left)."""
        while True:
            self.resolve_uncertain()
            before = self.counts()
            if not any(before.get(s) for s in ("pending", "uncertain", "running")):
                break
            self.pump()
            if self.counts() == before:
                break
        self.check(after_pump=True, final=True)

    def counts(self):
        states = {}
        for event in self.events().values():
            for delivery in event.get("deliveries") or []:
                states[delivery.get("status")] = states.get(delivery.get("status"), 0) + 1
        return states


def start_round(side, plan):
    thread = threading.Thread(target=side.round, args=(plan,), daemon=True)
    thread.start()
    return thread
