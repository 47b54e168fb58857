"""The sandbox: every peer of `bridge run` played on this machine, inside one private folder.

- The collaboration service (sim.service_sim) with its own certificate authority and, when asked
  for, its push channel (sim.push_sim on a second TLS server that the service's push tickets
  point at).
- The desktop client's files: the configuration as the desktop client writes it once it has
  upgraded the bridge, the binding store with verified bindings whose route proofs are signed by
  this sandbox's own key, runtime manifests and, when asked for, a notification policy.
- The simulated agents: the OpenClaw command line and the runtime helper, scripted through and
  recorded into files under <root>/agents.

The end-to-end tests, the benchmarks and the narrated walk-through (python3 -m sandbox) all
build on this class:

    world = Sandbox(root).start()
    task = world.handoff("task-1", pr=7, runtime="hermes")
    world.queue(task)
    process, lines = world.start_bridge("run")
    ... world.settled("task-1"), world.batch_of("task-1"), world.helper_calls("execute")
    world.stop()

The caller owns `root`: the sandbox fills it and never removes it.
"""

import hashlib
import json
import os
import shlex
import signal
import struct
import subprocess
import time
import urllib.request
import zlib

from sim import openclaw_sim as oc
from sim import route_proofs as rp
from sim.desktop_sim import DesktopSim
from sim.https_server import HttpServer
from sim.push_sim import PushSim
from sim.service_sim import ServiceSim
from sim.signal_store import SignalStore

from .lines import StderrLines

BRIDGE = os.environ.get("BRIDGE_BIN", "bridge")
TOKEN = "t" * 40
TICKET_TOKEN = "push-ticket-token"
DEVICE = "device-1"
SPACE = "space-1"
SESSION = "session-1"
INSTANCE = "inst-1"
CLAIM = "/api/v1/inbox/claim"
RECEIVED = "/api/v1/inbox/received"
PUSH_TICKET = "/api/v1/push-ticket"

# Variables of the user's environment that would send the bridge's traffic elsewhere or make it
# trust other roots than the sandbox's.
PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                   "no_proxy", "SSL_CERT_DIR")
SIM_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim")
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else "python3"

# The configuration the desktop client writes once it has upgraded the bridge.
UPGRADED = {
    "handoff_version": 2,
    "artifact_bindings": True,
    "local_review": True,
    "received_ack": True,
    "url": "https://service.test",
    "token": TOKEN,
    "openclaw_bin": "/bin/true",
    "poll_seconds": 30,
    "timeout_seconds": 3600,
}


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def clean_environment(home):
    """The environment of a bridge living in `home`: no PIVREX_ variables and no proxies."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PIVREX_") and k not in PROXY_VARIABLES}
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = os.path.join(home, "xdg")
    return env


def write_private(path, value, mode=0o600):
    """Writes `value` (text, or a value written as JSON) readable by the user only."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(value if isinstance(value, str) else json.dumps(value))
    os.chmod(path, mode)
    return path


def read_json(path, default=None):
    try:
        with open(path) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return default


JOURNAL_HEADER = struct.Struct("<3sBIIQIII")


def read_journal(path):
    """The intact records of a journal (the batch store's or the state file's), in order:
    (checkpoint size, checkpoint CRC-32, removals, changes), the texts decoded (removals None
    when the record has none). A torn last record is left out; anything else that cannot be read
    raises ValueError."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return parse_journal(data, path)


def journal_record(checkpoint, changes, removals=None):
    """The bytes of one journal record extending the file whose bytes are `checkpoint`, as the
    bridge appends it: `changes` (the file's content holding only changed entries) and
    `removals`, each written as compact JSON."""
    removed = json.dumps(removals, separators=(",", ":")).encode() if removals else b""
    changed = json.dumps(changes, separators=(",", ":")).encode()
    base = (len(checkpoint), zlib.crc32(checkpoint)) if checkpoint else (0, 0)
    head = struct.pack("<3sBIIQII", b"BJR", 1, len(removed), len(changed), base[0], base[1],
                       zlib.crc32(removed + changed))
    return head + struct.pack("<I", zlib.crc32(head)) + removed + changed


def parse_journal(data, name):
    """read_journal for the bytes of a journal."""
    records, pos = [], 0
    while len(data) - pos >= JOURNAL_HEADER.size:
        header = data[pos:pos + JOURNAL_HEADER.size]
        magic, version, rlen, clen, size, crc, body_crc, header_crc = \
            JOURNAL_HEADER.unpack(header)
        if zlib.crc32(header[:28]) != header_crc:
            if not data[pos:].strip(b"\0"):
                break
            raise ValueError("%s: bad header at byte %d" % (name, pos))
        if (magic, version) != (b"BJR", 1):
            raise ValueError("%s: unknown record at byte %d" % (name, pos))
        end = pos + JOURNAL_HEADER.size + rlen + clen
        if end > len(data):
            break
        body = data[pos + JOURNAL_HEADER.size:end]
        if zlib.crc32(body) != body_crc:
            if end == len(data):
                break
            raise ValueError("%s: bad checksum at byte %d" % (name, pos))
        removals = json.loads(body[:rlen]) if rlen else None
        records.append((size, crc, removals, json.loads(body[rlen:])))
        pos = end
    return records


def read_store(path):
    """The batch store at `path` as the bridge sees it: the file, with the records of the
    journal beside it ("state.journal") that extend this very file applied on top (records of
    an older file are already in it). None when there is no file. The journal is read first,
    as the bridge's own readers do: a run writes the file whole before it empties the journal,
    so the file read next is never older than the records."""
    journal = path[:-len(".json")] + ".journal" if path.endswith(".json") else path + ".journal"
    records = read_journal(journal)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return None
    disk = json.loads(raw)
    base = (len(raw), zlib.crc32(raw)) if raw else (0, 0)
    for size, crc, removals, changes in records:
        if (size, crc) != base:
            continue
        for name in ("batches", "tasks", "latest"):
            target = disk.setdefault(name, {})
            for key in (removals or {}).get(name) or []:
                target.pop(key, None)
            target.update(changes.get(name) or {})
        disk["version"] = changes.get("version", 1)
    return disk


def read_state(path, default=None):
    """The state file at `path` as the bridge sees it: the file, with the records of its journal
    (`path` + ".journal") that extend this very file applied on top. `default` when there is no
    file. The journal is read first, as the bridge's own readers do. A journal read while a run
    empties it and appends again may come out as old bytes followed by new ones, which do not
    read: it is read again before the ValueError is raised."""
    for attempt in range(3):
        try:
            records = read_journal(path + ".journal")
            break
        except ValueError:
            if attempt == 2:
                raise
            time.sleep(0.05)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return default
    return replay_state(raw, records)


def replay_state(raw, records):
    """The state file's bytes `raw` with the journal `records` (see read_journal) that extend
    them applied on top: each record's results replace theirs, its removals go."""
    state = json.loads(raw)
    base = (len(raw), zlib.crc32(raw)) if raw else (0, 0)
    for size, crc, removals, changes in records:
        if (size, crc) != base:
            continue
        results = state.setdefault("results", {})
        for key in (removals or {}).get("results") or []:
            results.pop(key, None)
        results.update(changes.get("results") or {})
    return state


def with_descriptor_three(fd, argv):
    """`argv` run with the open descriptor `fd` as its descriptor 3, the way the desktop client
    hands over its channel (the caller passes `fd` on, e.g. with Popen's pass_fds). Through
    bash: dash refuses to redirect from a descriptor above 9."""
    return ["/bin/bash", "-c", 'exec "$@" 3>&%d %d>&-' % (fd, fd), "bash"] + list(argv)


def note(text):
    """A pass-through message: a JSON object that is no review-events message."""
    return rp.compact({"type": "note", "text": text})


def review_comment(comment_id, body, pr=1, path="a.go", line=3):
    """A GitHub review-events message with one substantive review comment."""
    return rp.compact({"type": "github_pr_event", "events": [{
        "event_type": "pull_request_review_comment", "action": "created",
        "comment_id": comment_id, "body": body, "path": path, "line": line, "side": "RIGHT",
        "pr_number": pr}]})


# The team chat's custom-bot webhook; the desktop client keys its target by the URL's hash.
TEAM_HOOK_URL = "https://open.feishu.cn/open-apis/bot/v2/hook/sandbox-team-chat-0001"


def notification_policy(name="Team chat"):
    """A policy with one enabled webhook target, as the desktop client writes it."""
    return {"version": 1, "enabled": True, "scope": "all", "accountLocale": "en",
            "targets": [{"locale": "en", "provider": "feishu", "id": sha("target-1"),
                         "key": sha(TEAM_HOOK_URL), "name": name, "kind": "webhook",
                         "enabled": True}]}


class Sandbox:
    def __init__(self, root, env=None, push=False, service_names=(), key_seed=None):
        """`env`, when given, is the environment dictionary to fill (it is updated in place);
        `key_seed` the 32 bytes of the route-proof signing key (random by default)."""
        self.root = os.path.abspath(root)
        self.env = env if env is not None else clean_environment(self.root)
        self.push_enabled = push
        self.service_names = list(service_names)
        self.key_seed = bytes(key_seed) if key_seed is not None else os.urandom(32)
        self.key = rp.signing_key(self.key_seed)
        self.config = os.path.join(self.root, "bridge.json")
        self.state = self.config + ".state"
        self.service = None
        self.control_url = None
        self.push = None
        self.push_server = None
        self.desktop = None
        self.processes = []

    # --- life ----------------------------------------------------------------------------

    def start(self):
        os.makedirs(self.root, mode=0o700, exist_ok=True)
        os.chmod(self.root, 0o700)
        self.service = ServiceSim(os.path.join(self.root, "service"), token=TOKEN,
                                  names=self.service_names).start()
        if self.push_enabled:
            self.push_server = HttpServer(tls=self.service.certs, name="push")
            self.push = PushSim(self.push_server)
            self.push.accept_token(TICKET_TOKEN)
            self.push_server.start()
            self.serve_ticket()
            self.service.on_tasks = self._announce
        for name in PROXY_VARIABLES:
            self.env.pop(name, None)
        self.env["SSL_CERT_FILE"] = self.service.ca_cert
        self.control_url = self.service.control_url
        self.manifest = write_private(os.path.join(self.root, "manifests", INSTANCE + ".json"),
                                      "{}")
        self.values = dict(
            UPGRADED, url=self.service.url, device_id=DEVICE, space_id=SPACE,
            origin_service="pivrex", route_public_key={"x": rp.public_key_b64(self.key)},
            openclaw_bin=os.path.join(SIM_DIR, "openclaw_sim.py"), runtime_node=PYTHON,
            runtime_helper=os.path.join(SIM_DIR, "runtime_helper_sim.py"),
            runtime_manifests={INSTANCE: self.manifest}, timeout_seconds=60,
            push_enabled=self.push_enabled)
        self._lay_out()
        self.bindings.create()
        os.makedirs(os.path.dirname(self.openclaw_record), mode=0o700, exist_ok=True)
        self.openclaw_script({})
        self.helper_script({})
        # The desktop client's private socket, where agents register what they delivered.
        os.makedirs(os.path.join(self.root, "desktop"), mode=0o700, exist_ok=True)
        self.desktop = DesktopSim(os.path.join(self.root, "desktop", "agent.sock")).start()
        return self

    def _lay_out(self):
        """The paths that follow from the root and the configuration values."""
        self.partition = sha(self.values["url"] + "\0" + SPACE + "\0" + DEVICE)
        self.store_file = os.path.join(self.state + ".batches", self.partition, "state.json")
        self.history_dir = os.path.join(self.state + ".history", self.partition)
        self.notices_dir = os.path.join(self.state + ".notices", self.partition)
        self.bindings = rp.BindingStore(self.state + ".bindings.sqlite")
        agents = os.path.join(self.root, "agents")
        self.openclaw_record = os.path.join(agents, "openclaw.jsonl")
        self.helper_record = os.path.join(agents, "helper.jsonl")
        self.env["OPENCLAW_SIM_SCRIPT"] = os.path.join(agents, "openclaw.json")
        self.env["OPENCLAW_SIM_RECORD"] = self.openclaw_record
        self.env["RUNTIME_HELPER_SIM_SCRIPT"] = os.path.join(agents, "helper.json")
        self.env["RUNTIME_HELPER_SIM_RECORD"] = self.helper_record

    def save(self):
        """Writes <root>/sandbox.json, what another process needs to add handoffs to this
        running sandbox (see attach), and <root>/env.sh, the variables a bridge started by hand
        needs to meet the sandbox's peers."""
        names = ("SSL_CERT_FILE", "OPENCLAW_SIM_SCRIPT", "OPENCLAW_SIM_RECORD",
                 "RUNTIME_HELPER_SIM_SCRIPT", "RUNTIME_HELPER_SIM_RECORD")
        write_private(os.path.join(self.root, "env.sh"), "".join(
            "export %s=%s\n" % (name, shlex.quote(self.env[name])) for name in names))
        return write_private(os.path.join(self.root, "sandbox.json"), {
            "key_seed": self.key_seed.hex(), "values": self.values,
            "control": self.control_url, "ca_cert": self.env["SSL_CERT_FILE"]})

    @classmethod
    def attach(cls, root):
        """The sandbox that another process runs in `root` (saved there with save()): it can
        make and queue handoffs; its simulators stay with their owner."""
        saved = read_json(os.path.join(os.path.abspath(root), "sandbox.json"))
        if saved is None:
            raise FileNotFoundError(f"no running sandbox in {root} (sandbox.json is missing)")
        world = cls(root, key_seed=bytes.fromhex(saved["key_seed"]))
        world.values = saved["values"]
        world.control_url = saved["control"]
        world.env["SSL_CERT_FILE"] = saved["ca_cert"]
        world._lay_out()
        return world

    def stop(self):
        """Kills bridge processes still running, the simulated agents they left behind, and
        the simulators."""
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        self.kill_simulated_agents()
        if self.desktop is not None:
            self.desktop.stop()
        if self.push_server is not None:
            self.push_server.stop()
        if self.service is not None:
            self.service.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def kill_simulated_agents(self):
        """Ends simulated agents that a killed bridge left behind (only processes that are
        still one of this sandbox's simulators)."""
        for name in ("OPENCLAW_SIM_RECORD", "RUNTIME_HELPER_SIM_RECORD"):
            # Process ids are reused (within seconds where they wrap at 32768), so a recorded id
            # may now belong to a simulator of another sandbox or test running beside this one:
            # only a process that still records into this sandbox's file is one of its own.
            own = os.fsencode("%s=%s" % (name, self.env[name]))
            for record in oc.read_records(self.env[name]):
                pid = record.get("pid")
                try:
                    with open("/proc/%d/environ" % pid, "rb") as f:
                        environ = f.read().split(b"\0")
                    if own in environ and os.getpgid(pid) == record.get("pgid"):
                        os.killpg(record["pgid"], signal.SIGKILL)
                except (TypeError, OSError):
                    pass

    # --- the service and its push channel ------------------------------------------------

    def serve_ticket(self, url=None, expires_in=3600, signal_version=1):
        """The service hands out tickets for the push simulator."""
        self.service.script(PUSH_TICKET, [{"body": {
            "url": url or self.push_server.url, "token": TICKET_TOKEN,
            "connectionExpiresAt": int(time.time()) + expires_in,
            "signalPushVersion": signal_version}}], method="POST")

    def queue(self, *tasks):
        """Queues handoffs at the service (which announces them on the push channel); an
        attached sandbox goes through the service simulator's control endpoint."""
        if self.service is not None:
            self.service.add_tasks(*tasks)
            return
        request = urllib.request.Request(self.control_url + "/tasks", method="POST",
                                         data=json.dumps({"tasks": list(tasks)}).encode(),
                                         headers={"Content-Type": "application/json"})
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open(request, timeout=10) as answer:
            answer.read()

    def _announce(self, tasks):
        """Tells every live push connection that the inbox changed, as the service does when
        work arrives."""
        for peer in list(self.push.peers):
            if peer.connected.is_set() and not peer.ended.is_set():
                peer.send_json({"v": 1, "type": "changed"})

    # --- the simulated agents ------------------------------------------------------------

    def openclaw_script(self, script):
        script = dict(script)
        script.setdefault("sessions.list", {"sessions": [
            {"sessionId": SESSION, "key": "agent:main:" + SESSION, "agentId": "main"}]})
        oc.write_script(self.env["OPENCLAW_SIM_SCRIPT"], script)

    def helper_script(self, script):
        oc.write_script(self.env["RUNTIME_HELPER_SIM_SCRIPT"], script)

    def openclaw_deliveries(self):
        """The parameters of every `agent` call the OpenClaw simulator received."""
        return [r["params"] for r in oc.read_records(self.openclaw_record)
                if r.get("command") == "agent"]

    def helper_calls(self, mode):
        return [r for r in oc.read_records(self.helper_record) if r.get("mode") == mode]

    # --- the desktop client's files ------------------------------------------------------

    def handoff(self, task_id, pr=1, message=None, runtime=None, host="desktop",
                kind="github_comment", title=None):
        """A handoff bound to PR `pr` (its own scope and binding), with a valid route proof and
        its binding stored. Without `runtime` it targets the OpenClaw session; `title` is what
        the service shows of it (left out by default)."""
        binding = "%032x" % pr
        context = None
        if runtime:
            context = {"runtime": runtime, "instanceId": INSTANCE, "profile": "",
                       "conversationRef": SESSION, "sessionRef": SESSION, "host": host}
        task = rp.handoff(task_id, rp.github_pr(pr), binding, session=SESSION,
                          agent=INSTANCE if runtime else "main",
                          message=message if message is not None else note(task_id),
                          kind=kind, work_context=context)
        if title is not None:
            task["title"] = title
        task["route_proof"] = rp.sign_proof(self.key, rp.claims_for(task, self.values))
        self.bindings.put(rp.link_for(task), device=DEVICE)
        return task

    def reference_handoff(self, task_id, obj, message, kind, binding):
        """A handoff of `kind` whose message is a reference record on `obj`, for the OpenClaw
        session, with a valid route proof and its binding stored."""
        task = rp.handoff(task_id, obj, binding, session=SESSION, agent="main", message=message,
                          kind=kind)
        task["route_proof"] = rp.sign_proof(self.key, rp.claims_for(task, self.values))
        self.bindings.put(rp.link_for(task), device=DEVICE)
        return task

    def signal_store(self):
        """The desktop client's GitHub signal store (created on first use)."""
        store = SignalStore(os.path.join(self.root, "data", "signals-%s.sqlite" % self.partition))
        return store if os.path.exists(store.path) else store.create()

    def announce_signals(self, source="github"):
        """Tells every live push connection that the desktop client has new signals."""
        for peer in list(self.push.peers):
            if peer.connected.is_set() and not peer.ended.is_set():
                peer.send_json({"v": 1, "type": "signals_changed", "source": source})

    def write_config(self, values=None, mode=0o600):
        return write_private(self.config, json.dumps(self.values if values is None else values),
                             mode)

    def write_notification_policy(self, policy=None):
        return write_private(os.path.join(self.notices_dir, "policy.json"),
                             notification_policy() if policy is None else policy)

    def complete_receipt(self, batch_id):
        """What the reply tool writes when the agent calls complete without replies."""
        write_private(self.state + ".reply-receipts/" + batch_id + ".json",
                      {"version": 1, "batch_id": batch_id, "complete": True, "operations": {}})

    # --- the bridge ----------------------------------------------------------------------

    def start_bridge(self, *args, channel=None, bridge=None, on_line=None, stack_kib=None):
        """Writes the configuration and starts `bridge -config <config> args...` (with the open
        descriptor `channel`, when given, as its descriptor 3, and with its stack limited to
        `stack_kib` KiB when given); returns the process and a reader of its progress lines (each
        also given to `on_line`)."""
        self.write_config()
        argv = [bridge or BRIDGE, "-config", self.config] + list(args)
        if stack_kib is not None:
            argv = ["/bin/sh", "-c", 'ulimit -s %d && exec "$@"' % stack_kib, "sh"] + argv
        if channel is not None:
            argv = with_descriptor_three(channel, argv)
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=self.env,
                                   pass_fds=() if channel is None else (channel,))
        self.processes.append(process)
        return process, StderrLines(process, on_line)

    def run_command(self, *args, bridge=None, timeout=30):
        """Runs `bridge -config <config> args...` to its end: (exit status, stdout, stderr)."""
        done = subprocess.run([bridge or BRIDGE, "-config", self.config] + list(args),
                              capture_output=True, text=True, env=self.env, timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    # --- what the bridge wrote -----------------------------------------------------------

    def store(self):
        try:
            disk = read_store(self.store_file)
        except ValueError:
            disk = None
        return disk if disk is not None else {"batches": {}, "tasks": {}}

    def batch_of(self, task_id):
        disk = self.store()
        held = disk["tasks"].get(task_id)
        return disk["batches"].get(held["batch_id"]) if held else None

    def result(self, task_id):
        return ((read_state(self.state, {}) or {}).get("results") or {}).get(task_id)

    def history(self, task_id):
        return read_json(os.path.join(self.history_dir, sha(task_id) + ".json"), {})

    def manifest_of(self, batch_id):
        return read_json(self.state + ".reply-manifests/" + batch_id + ".json")

    def notification_events(self):
        """The notification events the bridge wrote for the desktop client, by file name."""
        try:
            names = sorted(n for n in os.listdir(self.notices_dir) if n != "policy.json")
        except FileNotFoundError:
            return {}
        return {n: read_json(os.path.join(self.notices_dir, n)) for n in names}

    def settled(self, task_id, action="ack"):
        """True once the task's outcome is `action`, confirmed, and its batch is done."""
        result = self.result(task_id)
        batch = self.batch_of(task_id)
        return bool(result and result["action"] == action and result["confirmed"]
                    and batch and batch["phase"] == "done")
