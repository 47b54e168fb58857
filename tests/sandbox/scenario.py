"""The walk-through: a short scenario in which `bridge run` does its job among simulated peers,
told as it happens and checked at the end.

1. Three review comments on one pull request arrive within a few seconds: the bridge holds them
   in one batch until ten seconds after the last, then delivers them once.
2. Meanwhile a pass-through note on another pull request goes straight to an OpenClaw session
   through the gateway: the held batch does not hold it back.
3. The service hands out the first comment again: nothing new, so nothing is delivered.
4. A GitLab review comment arrives as a reference, and a GitHub comment reaches the bridge
   through the desktop client's signal store: both are delivered.
5. A delivery whose agent fails half-way: the outcome is unknown, the bridge holds it for the
   user and does not guess.
6. Another pull request is not held back by it; SIGUSR1 arrives while that delivery is running:
   the bridge lets it finish, records it, and exits.
7. The user settles the held delivery with `bridge resolve`; the next run closes it.
8. The desktop client pumps the notification events to a simulated team chat: the answer to the
   first message is lost, so that message is held as uncertain and keeps the others back until
   the user settles it with `bridge notifications resolve`.
9. The agent registers the pull request it delivered with the desktop client, so that later
   feedback on it comes back to the same conversation.
10. A reviewer comments on a web page during an open review round: the website review worker
    records the comment as a job, delivers it into the agent's conversation and reports back.
"""

import json
import os
import signal
import subprocess
import threading
import time

from sim import references as refs
from sim.open_platform_sim import OpenPlatformSim
from sim.review_store import ReviewStore, item, job_ref
from sim.signal_store import github_signal

from .narrator import Narrator, quote, short, task_summary, where
from .world import INSTANCE, SESSION, SPACE, TEAM_HOOK_URL, Sandbox, note, review_comment, sha

BURST_PR, NOTE_PR, RISKY_PR, SLOW_PR = 7, 8, 9, 10
BURST = [("review-101", 101, "Rename `tmp`: the name should say what it holds."),
         ("review-102", 102, "This loop never ends when the list is empty."),
         ("review-103", 103, "Please add a test for the empty list.")]
DUPLICATE = "review-101-again"
PASS_THROUGH = "summary-request"
RISKY = "migration-plan"
SLOW = "release-notes"
UNKNOWN = "execution_outcome_unknown"
REGISTERED = "Pivrex artifact registered with the verified original session.\n"
SIGNAL_PR = 11
GITLAB_REFERENCE = "gitlab-note-4242"
REVIEW_ROUND = "round-website-1"
REVIEW_ITEM = "c0ffee" * 8


class ScenarioFailed(Exception):
    pass


class Walkthrough:
    def __init__(self, root, bridge, out, keep_running=False, stop_event=None):
        self.root = root
        self.bridge = bridge
        self.out = out
        self.keep_running = keep_running
        self.stop_event = stop_event or threading.Event()
        self.world = None
        self.narrator = None
        self.exits = []  # exit status of each run
        self.seen_held = False
        self.drained_delivery = False
        self.resolve_answer = None
        self.register_answer = None
        self.status_answers = []  # (when, exit status, output) of each bridge status
        self.progress_files = []
        self.team_chat = {}  # what the notification act saw
        self._current = None  # the running bridge: (process, progress lines)
        self.signal_id = None
        self.website_review = {}  # what the website review act saw

    # --- the scenario --------------------------------------------------------------------

    def run(self):
        """Plays the scenario; returns the list of (check, passed) and the failure, if any."""
        self.world = Sandbox(self.root, push=True).start()
        failure = None
        try:
            self.narrator = Narrator(self.world, self.out).start()
            self._prepare()
            self._play()
        except (ScenarioFailed, AssertionError, OSError) as err:
            failure = str(err)
        finally:
            if self.narrator is not None:
                self.narrator.stop()
            self.world.stop()
        return self.checks(), failure

    def _prepare(self):
        world = self.world
        world.write_notification_policy()
        world.save()
        # The runtime helper answers the first delivery, fails during the second one and takes
        # its time over the third.
        world.helper_script({"execute": [{}, {"exit_code": 1}, {"delay_ms": 2500}, {}]})
        self._section("The sandbox: every peer plays on this machine, in " + self.root)
        for line in (
            "service   %s (push channel %s), trusted through its own certificate authority"
            % (world.service.url, world.push_server.url),
            "desktop   configuration upgraded, binding store with route proofs signed by the "
            "sandbox's key, notification policy",
            "agents    the runtime helper (a hermes conversation) and the OpenClaw command line"):
            print("          " + line, file=self.out, flush=True)

    def _play(self):
        self._section("1. bridge run")
        self._start_run()
        self._current[1].wait("push", "connected", timeout=20)
        self._burst_and_note()
        self._duplicate()
        self._reference_and_signal()
        self._unknown_outcome()
        self._drain_during_delivery()
        self._resolve_and_run_again()
        self._notify_team_chat()
        self._register_delivered_artifact()
        self._website_review()

    def _burst_and_note(self):
        world, say = self.world, self.narrator.say
        self._section("2. A burst of review comments on pull request #%d, and a note on #%d "
                      "meanwhile" % (BURST_PR, NOTE_PR))
        for i, (task_id, number, body) in enumerate(BURST):
            if i:
                time.sleep(2)
            say("reviewer", "comments on pull request #%d" % BURST_PR)
            world.queue(world.handoff(task_id, pr=BURST_PR, runtime="hermes",
                                      message=review_comment(number, body, pr=BURST_PR),
                                      title="Review comment on #%d" % BURST_PR))
        say("reviewer", "asks for a summary of pull request #%d in the OpenClaw session"
            % NOTE_PR)
        world.queue(world.handoff(PASS_THROUGH, pr=NOTE_PR,
                                  message=note("Summarise what changed since yesterday."),
                                  title="Summary of #%d" % NOTE_PR))
        time.sleep(1)

    def _duplicate(self):
        world = self.world
        self._section("3. The service hands out comment 101 again")
        world.queue(world.handoff(DUPLICATE, pr=BURST_PR, runtime="hermes",
                                  message=review_comment(BURST[0][1], BURST[0][2],
                                                         pr=BURST_PR),
                                  title="Review comment on #%d" % BURST_PR))
        self._until(lambda: all(world.settled(t) for t, _, _ in BURST), 40,
                    "the burst to be delivered")
        self._until(lambda: world.settled(PASS_THROUGH), 20, "the note to be delivered")
        # The duplicate's batch waits for the agent to account for the burst, as its reply
        # tool does once it has answered the reviewers.
        burst = world.batch_of(BURST[0][0])
        self.narrator.say("agent", "answers the reviewers and reports through the reply tool "
                          "that batch %s is complete" % short(burst["id"]))
        world.complete_receipt(burst["id"])
        self._until(lambda: world.settled(DUPLICATE), 30, "the duplicate to be closed")

    def _reference_and_signal(self):
        """A GitLab review comment handed over as a reference, and a GitHub comment that reaches
        the bridge through the desktop client's signal store: both delivered to OpenClaw."""
        world, say = self.world, self.narrator.say
        self._section("4. A GitLab review comment, and a GitHub comment through the desktop "
                      "client")
        bound = world.handoff("signal-binding", pr=SIGNAL_PR)  # bound, never handed over
        payload = github_signal(bound, "gh-delivery-1", review_comment(
            301, "Please log the retry count.", pr=SIGNAL_PR), received_at=int(time.time()))
        self.signal_id = payload["id"]
        say("desktop", "records GitHub delivery gh-delivery-1 on pull request #%d as signal %s"
            % (SIGNAL_PR, short(self.signal_id)))
        world.signal_store().add(payload)
        world.announce_signals()
        obj, message = refs.gitlab_comment(instance="https://gitlab.sandbox.test", note_id=4242)
        say("reviewer", "comments on GitLab merge request !3 (the service sends a reference)")
        world.queue(world.reference_handoff(GITLAB_REFERENCE, obj, message,
                                            "gitlab_comment_reference", "%032x" % 990))
        self._until(lambda: world.settled(GITLAB_REFERENCE) and world.settled(self.signal_id),
                    40, "the reference and the signal to be delivered")
        say("desktop", "signal %s is now %s for the bridge"
            % (short(self.signal_id), world.signal_store().status(self.signal_id)))

    def _unknown_outcome(self):
        world = self.world
        self._section("5. A delivery whose outcome nobody knows")
        self.narrator.say("reviewer", "asks for a migration plan on pull request #%d" % RISKY_PR)
        world.queue(world.handoff(RISKY, pr=RISKY_PR, runtime="hermes",
                                  message=note("Write the migration plan for the new schema."),
                                  title="Migration plan for #%d" % RISKY_PR))
        self._until(lambda: (world.batch_of(RISKY) or {}).get("wait_reason") == UNKNOWN, 30,
                    "the uncertain delivery to be held")
        self.seen_held = (world.result(RISKY) or {}).get("action") == "uncertain"
        self._status("held")

    def _drain_during_delivery(self):
        world, say = self.world, self.narrator.say
        self._section("6. Another pull request goes on; SIGUSR1 arrives during its delivery")
        say("reviewer", "asks for release notes on pull request #%d" % SLOW_PR)
        world.queue(world.handoff(SLOW, pr=SLOW_PR, runtime="hermes",
                                  message=note("Draft the release notes."),
                                  title="Release notes for #%d" % SLOW_PR))
        self._until(lambda: any(c["input"]["id"] == SLOW for c in world.helper_calls("execute")),
                    30, "the slow delivery to start")
        self.narrator.poll()
        say("user", "sends SIGUSR1 while %s is being delivered: finish it, then stop" % SLOW)
        self._drain()
        self.drained_delivery = world.settled(SLOW)

    def _resolve_and_run_again(self):
        world, say = self.world, self.narrator.say
        self._section("7. The user settles the held delivery with bridge resolve; run again")
        say("user", "checked with the agent: the plan did arrive -> bridge resolve -task %s "
            "-action ack" % RISKY)
        self.resolve_answer = world.run_command("resolve", "-task", RISKY, "-action", "ack",
                                                bridge=self.bridge)
        result = world.result(RISKY) or {}
        say("bridge", "resolve exits %d; the state file now says %s%s" % (
            self.resolve_answer[0], result.get("action"),
            " (confirmed)" if result.get("confirmed") else ""))
        self._status("settled")
        self._start_run()
        self._until(lambda: world.settled(RISKY), 30, "the resolved batch to be closed")
        if self.keep_running:
            self._stay_up()
        self.narrator.poll()
        say("user", "sends SIGUSR1")
        self._drain()

    def _notify_team_chat(self):
        world, say, seen = self.world, self.narrator.say, self.team_chat
        self._section("8. The desktop client sends the notifications to the team chat")
        chat = OpenPlatformSim(os.path.join(self.root, "open-platform")).start()
        try:
            target_id = sha("target-1")
            env = dict(world.env, **chat.env())
            env["PIVREX_NOTIFICATION_INPUT"] = json.dumps({
                "dir": world.notices_dir, "credentials": {target_id: {"webhook": TEAM_HOOK_URL}}})
            told = [0]

            def notifications(action, **extra):
                if extra:
                    command = json.loads(env["PIVREX_NOTIFICATION_INPUT"])
                    command.update(extra)
                    run_env = dict(env, PIVREX_NOTIFICATION_INPUT=json.dumps(command))
                else:
                    run_env = env
                # Standard input stays open while it runs: closing it asks the pump to stop.
                process = subprocess.Popen([self.bridge, "notifications", action], env=run_env,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                status = process.wait(timeout=30)
                answer = (status, process.stdout.read(), process.stderr.read())
                process.stdin.close()
                process.stdout.close()
                process.stderr.close()
                for message in chat.delivered[told[0]:]:
                    lines = message["body"]["content"]["text"].split("\n")
                    say("team chat", "receives %s" % quote(" · ".join(lines[:2])))
                told[0] = len(chat.delivered)
                return answer

            def states():
                return [d["status"] for e in world.notification_events().values() if e
                        for d in e.get("deliveries", [])]

            say("desktop", "runs bridge notifications pump; the chat's answer to the first "
                "message is lost on the way back")
            chat.lose_answers = 1
            seen["first"] = notifications("pump")
            held = [(name[:-len(".json")], e) for name, e in world.notification_events().items()
                    if e and any(d["status"] == "uncertain" for d in e["deliveries"])]
            seen["uncertain_after_first"] = len(held)
            seen["pending_after_first"] = states().count("pending")
            say("bridge", "the outcome of %s is unknown: it is held, and the %d other "
                "notifications to the chat wait" % (held[0][1]["taskId"] if held else "?",
                                                    seen["pending_after_first"]))
            seen["sent_while_held"] = len(chat.messages())
            notifications("pump")
            seen["sent_while_held"] = len(chat.messages()) - seen["sent_while_held"]
            say("desktop", "runs the pump again: %d sent while the chat is held"
                % seen["sent_while_held"])
            say("user", "sees the message in the chat -> bridge notifications resolve (ack)")
            seen["resolve"] = notifications("resolve", event=held[0][0] if held else "",
                                            outcome="ack", target={"id": target_id})
            for _ in range(6):
                if "pending" not in states():
                    break
                notifications("pump")
            seen["states"] = states()
            seen["delivered"] = [m["body"]["content"]["text"] for m in chat.delivered]
        finally:
            chat.stop()

    def _register_delivered_artifact(self):
        world, say = self.world, self.narrator.say
        self._section("9. The agent registers the pull request it delivered with the desktop "
                      "client")
        say("agent", "registers pull request #%d for its conversation: bridge desktop-register "
            "-repo o/r -pr %d -session %s" % (BURST_PR, BURST_PR, SESSION))
        self.register_answer = world.run_command(
            "desktop-register", "-socket", world.desktop.path, "-repo", "o/r", "-pr",
            str(BURST_PR), "-session", SESSION, "-agent", "agent-1", "-service",
            world.values["url"], "-space", SPACE, bridge=self.bridge)
        for request in world.desktop.requests:
            body = json.loads(request["body"])
            say("desktop", "verifies and records %s#%s for session %s"
                % (body["repo"], body["pr"], body["session"]))
        status, out, err = self.register_answer
        say("bridge", "desktop-register exits %d: %s" % (status, (out or err).strip()))

    def _website_review(self):
        world, say, seen = self.world, self.narrator.say, self.website_review
        self._section("10. A reviewer comments on a web page during an open review round")
        reviews = ReviewStore("%s.reviews-%s.sqlite" % (world.state, world.partition)).create()
        context = {"runtime": "hermes", "instanceId": INSTANCE, "profile": "",
                   "conversationRef": SESSION, "sessionRef": SESSION, "host": "desktop"}
        reviews.add_round(REVIEW_ROUND, ReviewStore.target(SESSION, INSTANCE, context), active=2)
        say("desktop", "opens review round %s for the agent's conversation" % REVIEW_ROUND)
        world.service.set_pending({"items": [item(REVIEW_ITEM, REVIEW_ROUND,
                                                  "The pricing table overflows on phones.")],
                                   "closed": [], "missing": [], "active": [REVIEW_ROUND]})
        say("reviewer", "comments on the pricing page: the table overflows on phones")
        self._start_run()
        ref = job_ref(REVIEW_ROUND, REVIEW_ITEM)
        base = "/api/collaboration/v1/spaces/%s/feedback/%s/" % (REVIEW_ROUND, REVIEW_ITEM)
        reports = lambda: [r["json"] for r in world.service.requests(path=base + "result")]
        self._until(lambda: len(reports()) >= 2, 30, "the website review report")
        phase = reviews.rows("SELECT phase FROM jobs WHERE ref=?", (ref,))
        seen.update(ref=ref, reports=reports(), phase=phase,
                    deliveries=[c for c in world.helper_calls("execute")
                                if c["input"]["id"] == ref])
        say("service", "hears back: %s" % "; ".join(r.get("summary", "") for r in seen["reports"]))
        self.narrator.poll()
        say("user", "sends SIGUSR1")
        self._drain()

    # --- steps ---------------------------------------------------------------------------

    def _status(self, when):
        """Runs bridge status, as the user would to see what waits for them, and tells its
        first lines."""
        self.narrator.say("user", "asks what waits: bridge status")
        status, out, err = self.world.run_command("status", bridge=self.bridge)
        self.status_answers.append((when, status, out))
        lines = [line for line in out.splitlines() if line.strip()][:3]
        self.narrator.say("bridge", "status exits %d: %s" % (status, " | ".join(lines) or err))

    def _section(self, title):
        self.narrator.poll()  # what happened so far is told before the next part starts
        self.narrator.heading(title)

    def _start_run(self):
        self._current = self.world.start_bridge("run", bridge=self.bridge,
                                                on_line=self.narrator.on_line)
        self.narrator.say("user", "starts bridge run (pid %d)" % self._current[0].pid)

    def _drain(self):
        """SIGUSR1 to the running bridge; waits for it to end and keeps its progress lines."""
        process, lines = self._current
        process.send_signal(signal.SIGUSR1)
        try:
            status = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise ScenarioFailed("bridge run did not stop within 30 s of SIGUSR1")
        lines.join()
        self.exits.append(status)
        self._keep_progress(lines)
        self.narrator.say("bridge", "run exits with status %d" % status)

    def _keep_progress(self, lines):
        path = os.path.join(self.root, "bridge-run-%d.jsonl" % len(self.exits))
        with open(path, "w") as f:
            for line in lines.lines:
                f.write((json.dumps(line) if isinstance(line, dict) else line) + "\n")
        self.progress_files.append(os.path.relpath(path, self.root))

    def _until(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            process = self._current[0]
            if process.poll() is not None:
                raise ScenarioFailed("bridge run ended (status %d) while waiting for %s"
                                     % (process.returncode, what))
            time.sleep(0.1)
        raise ScenarioFailed("timed out after %d s waiting for %s" % (timeout, what))

    def _stay_up(self):
        world = self.world
        self._section("The sandbox stays up (--keep-running); Ctrl-C ends it")
        for name, value in (
                ("bridge", "%s -config %s run  (pid %d)" % (self.bridge, world.config,
                                                            self._current[0].pid)),
                ("service URL", world.service.url),
                ("control endpoint", world.service.control_url + "  (GET /state, /requests)"),
                ("CA certificate", world.service.ca_cert + "  (SSL_CERT_FILE)"),
                ("service token", world.values["token"]),
                ("environment", os.path.join(self.root, "env.sh") + "  (for a bridge of your own)"),
                ("add a handoff", "scripts/sandbox.sh handoff %s --pr 12 --note 'text'"
                 % self.root)):
            print("  %-17s %s" % (name, value), file=self.out, flush=True)
        self.stop_event.wait()

    # --- the outcome ---------------------------------------------------------------------

    def checks(self):
        world = self.world
        if world is None or world.service is None:
            return []
        helper = world.helper_calls("execute")
        openclaw = world.openclaw_deliveries()
        batch = lambda task_id: world.batch_of(task_id) or {}
        # The batch each delivery carried: the runtime helper is given "batch-<id>" for a
        # batch of review comments and the task id for a pass-through; the OpenClaw message
        # names its batch.
        carried = lambda given: (given[len("batch-"):] if given.startswith("batch-")
                                 else batch(given).get("id"))
        delivered_ids = ([carried(c["input"]["id"]) for c in helper]
                         + [json.loads(p["message"]).get("batch_id", "") for p in openclaw])
        burst_batch = batch(BURST[0][0]).get("id")
        burst_calls = [c for c in helper if carried(c["input"]["id"]) == burst_batch]
        burst_comments = ([e.get("comment_id") for e in
                           json.loads(burst_calls[0]["input"]["message"]).get("events", [])]
                          if len(burst_calls) == 1 else [])
        note_batch = batch(PASS_THROUGH).get("id")
        duplicate = batch(DUPLICATE)
        risky_batch = batch(RISKY).get("id")
        received = world.service.state()["received_ids"]
        scenario_tasks = [t for t, _, _ in BURST] + [DUPLICATE, PASS_THROUGH, RISKY, SLOW]
        noticed = {e.get("taskId") for e in world.notification_events().values() if e}
        return [
            ("the three comments went out as one batch, delivered once",
             len({batch(t).get("id") for t, _, _ in BURST}) == 1
             and all(world.settled(t) for t, _, _ in BURST)
             and burst_comments == [n for _, n, _ in BURST]),
            ("the note went through the OpenClaw gateway once, not held back by the burst",
             world.settled(PASS_THROUGH)
             and delivered_ids.count(note_batch) == 1
             and batch(PASS_THROUGH).get("created_ms", 0) < batch(BURST[0][0]).get(
                 "deadline_ms", 0)),
            ("the repeated comment was dropped: its batch closed with nothing delivered",
             world.settled(DUPLICATE) and not duplicate.get("opinions")
             and duplicate.get("id") not in delivered_ids),
            ("the unknown outcome was held for the user, then settled with bridge resolve",
             self.seen_held and self.resolve_answer == (0, "", "")
             and world.settled(RISKY)
             and delivered_ids.count(risky_batch) == 1),
            ("SIGUSR1 let the running delivery finish and be recorded",
             self.drained_delivery and delivered_ids.count(batch(SLOW).get("id")) == 1),
            ("every run drained on SIGUSR1 and exited 0",
             len(self.exits) == 3 and set(self.exits) == {0}),
            ("nothing was delivered twice",
             len(delivered_ids) == len(set(delivered_ids))),
            ("every handoff was acknowledged to the service once",
             len(received) == len(set(received)) and set(scenario_tasks) <= set(received)),
            ("the GitLab reference and the GitHub signal were each delivered once; the signal "
             "was marked sent",
             self.signal_id is not None and world.settled(GITLAB_REFERENCE)
             and world.settled(self.signal_id)
             and world.signal_store().status(self.signal_id) == "sent"
             and delivered_ids.count(batch(GITLAB_REFERENCE).get("id")) == 1
             and delivered_ids.count(batch(self.signal_id).get("id")) == 1),
            ("the desktop client got a notification event for each new handoff",
             {t for t, _, _ in BURST} | {PASS_THROUGH, RISKY, SLOW} <= noticed),
            ("the notifications reached the team chat once each; the one whose answer was lost "
             "held the chat until bridge notifications resolve settled it",
             self.team_chat.get("uncertain_after_first") == 1
             and self.team_chat.get("sent_while_held") == 0
             and self.team_chat.get("resolve") == (0, '{"ok":true}\n', "")
             and set(self.team_chat.get("states", ["?"])) == {"sent"}
             and len(self.team_chat["states"]) == len(self.team_chat["delivered"])
             and len(set(self.team_chat["delivered"])) == len(self.team_chat["delivered"])),
            ("bridge status showed the held outcome waiting for the user (exit 3), and nothing "
             "waiting once it was settled (exit 0)",
             [(w, s) for w, s, _ in self.status_answers] == [("held", 3), ("settled", 0)]
             and "-task %s -action ack" % RISKY in self.status_answers[0][2]),
            ("the delivered pull request was registered with the desktop client once",
             self.register_answer == (0, REGISTERED, "")
             and [json.loads(r["body"])["pr"] for r in world.desktop.requests] == [BURST_PR]),
            ("the reviewer's comment on the web page became one job, was delivered into the "
             "agent's conversation once, and its reports reached the service in order",
             len(self.website_review.get("deliveries", [])) == 1
             and "The pricing table overflows on phones."
             in self.website_review["deliveries"][0]["input"]["message"]
             and self.website_review.get("phase") == [("waiting",)]
             and [(r.get("sequence"), r.get("status"))
                  for r in self.website_review.get("reports", [])]
             == [(1, "processing"), (2, "processing")]),
        ]

    def report(self, checks, failure):
        """Prints the outcome and where everything lives; returns the exit status."""
        out, world = self.out, self.world
        print("\n== What happened", file=out)
        if world is not None and world.service is not None:
            for task_id in [t for t, _, _ in BURST] + [DUPLICATE, PASS_THROUGH, RISKY, SLOW]:
                print("  " + task_summary(world, task_id), file=out)
        print("\n== Checks", file=out)
        for text, passed in checks:
            print("  %s  %s" % ("ok  " if passed else "FAIL", text), file=out)
        if failure:
            print("  FAIL  " + failure, file=out)
        print("\n== Everything the sandbox wrote lives in " + self.root, file=out)
        if world is not None and world.service is not None:
            for name, path in where(world) + [("bridge progress lines", ", ".join(
                    self.progress_files) or "none")]:
                print("  %-22s %s" % (name, path), file=out)
        out.flush()
        return 0 if checks and all(passed for _, passed in checks) and not failure else 1
