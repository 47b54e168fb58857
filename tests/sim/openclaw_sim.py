#!/usr/bin/env python3
"""A stand-in for the OpenClaw command line, as far as the bridge uses it.

Run as the configured OpenClaw program, it answers the three gateway calls the bridge makes:

    openclaw gateway call --help
    openclaw gateway call sessions.list --params <exact text> --json --timeout 12000
    openclaw gateway call agent --params <json> --expect-final --json --timeout <ms>

Any other command line (or an agent parameter object that is not exactly what the bridge must
send) is refused with exit status 2 and recorded as a "violation".

Environment:
    OPENCLAW_SIM_SCRIPT   JSON file with the script (optional; defaults answer everything)
    OPENCLAW_SIM_RECORD   file that every call appends one JSON line to (optional)

Script (every section optional; a section may also be a list: the n-th call of that command
gets the n-th entry, the last one repeats):

    {"help": {"text": "...", "omit": ["expect-final"], ...behaviour},
     "sessions.list": {"sessions": [{"sessionId": "s1", "key": "agent:main:s1",
                                     "agentId": "main"}],
                       "extra": {"hasMore": true}, "omit": ["count"], "answer": {...},
                       "filler_sessions": 0, "filler_empty": 0, ...behaviour},
     "agent": {"status": "ok", "run_id": "other", "order": ["status", "runId"],
               "extra": {...}, ...behaviour}}

Behaviour keys shared with runtime_helper_sim.py (see perform()):
    raw            text printed instead of the built answer
    pad_bytes      a "padding" member of that many bytes added at the end of the answer
    trailing_bytes that many bytes of filler printed after the answer
    delay_ms       sleep before answering
    chunk_bytes, chunk_delay_ms   print the answer in pieces with pauses
    stderr         text written to standard error
    grandchild     {"hold_ms": N, "write_after_ms": M, "text": "..."}: a child process that
                   inherits standard output, optionally writes to it, and holds it open
    hang           "before" or "after" the answer: sleep until killed (at most hang_max_s, 300)
    signal         "KILL", "TERM", ... or a number: the process kills itself after the answer
    exit_code      exit status (default 0)

Every call records {"program", "argv", "executable", "env_keys", "env", "stdin", "pid", "pgid",
"command", "call_index"} and, when refused, "violation"; a grandchild adds a line
{"event": "grandchild", "pid": ...}. "env" holds the values of the names listed in the
script's "record_env" (default ["ELECTRON_RUN_AS_NODE"]), never all values. A script key
"capture" (a list of paths) adds "captured": {path: the file's text at the call, or null};
"capture_bytes" adds files the same way, their bytes in base64.
"""

import base64
import fcntl
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

SCRIPT_ENV = "OPENCLAW_SIM_SCRIPT"
RECORD_ENV = "OPENCLAW_SIM_RECORD"

# The session list request the bridge must send, byte for byte.
SESSION_LIST_PARAMS = ('{"limit":100001,"includeGlobal":true,"includeUnknown":true,'
                       '"includeDerivedTitles":false,"includeLastMessage":false}')

AGENT_PARAM_KEYS = ["deliver", "idempotencyKey", "message", "sessionId", "timeout"]

HELP_TEXT = """Usage: openclaw gateway call [options] <method>

Call a Gateway RPC method

Options:
  --params <json>     Method params as a JSON object string (default: "{}")
  --url <url>         Gateway WebSocket URL
  --token <token>     Gateway token
  --timeout <ms>      Timeout in ms (default: "10000")
  --expect-final      Wait for the final response (agent runs)
  -j, --json          Output JSON
  -h, --help          display help for command
"""


# ---- Helpers for tests ---------------------------------------------------------------------

def write_script(path, script):
    """Writes a script file for either simulator and starts its call counts afresh."""
    path = os.fspath(path)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(script, f)
    try:
        os.unlink(path + ".calls")
    except FileNotFoundError:
        pass


def read_records(path):
    """The records appended so far (an empty list when there are none)."""
    try:
        with open(path, encoding="utf-8") as f:
            # A writer appends under an exclusive lock; reading under a shared one never sees
            # half a record.
            fcntl.flock(f, fcntl.LOCK_SH)
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def compact_json(value):
    """Compact JSON as the bridge writes it: <, >, & and U+2028/U+2029 escaped, rest raw."""
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return text


def run_id(service, task_id, session_id, origin_id):
    """The run id (idempotency key) the bridge derives for one task into one session."""
    listed = compact_json([service, task_id, session_id, origin_id])
    return "pivrex-" + hashlib.sha256(listed.encode("utf-8")).hexdigest()


# ---- Machinery shared with runtime_helper_sim.py --------------------------------------------

class Violation(Exception):
    """The caller broke the command-line contract."""


def load_script(env_name):
    path = os.environ.get(env_name, "")
    if not path:
        return {}, ""
    try:
        with open(path, encoding="utf-8") as f:
            script = json.load(f)
    except (OSError, ValueError) as e:
        sys.stderr.write(f"simulator: cannot read script {path}: {e}\n")
        sys.exit(70)
    if not isinstance(script, dict):
        sys.stderr.write(f"simulator: script {path} is not an object\n")
        sys.exit(70)
    return script, path


def next_call_index(script_path, command):
    """How many calls of `command` came before this one (kept beside the script)."""
    if not script_path:
        return 0
    with open(script_path + ".calls", "a+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        try:
            counts = json.loads(f.read() or "{}")
        except ValueError:
            counts = {}
        index = counts.get(command, 0)
        counts[command] = index + 1
        f.seek(0)
        f.truncate()
        f.write(json.dumps(counts))
    return index


def pick(section, index):
    """The step for the index-th call: a dict as is, or the n-th entry of a list."""
    if isinstance(section, list):
        if not section:
            return {}
        return section[min(index, len(section) - 1)]
    return section or {}


def append_record(env_name, entry):
    path = os.environ.get(env_name, "")
    if not path:
        return
    line = (json.dumps(entry, ensure_ascii=False) + "\n").encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, line)
    finally:
        os.close(fd)


def read_stdin():
    """Standard input as text ("" when there is none or it is a terminal)."""
    try:
        if os.isatty(0):
            return ""
        return sys.stdin.buffer.read().decode("utf-8", errors="replace")
    except (OSError, ValueError):
        return ""


def captured_files(script):
    """The text of each file the script's "capture" lists, as it is at the time of the call
    (None for a file that cannot be read): what the caller had written before calling."""
    found = {}
    # Binary files (a journal) are kept byte for byte, in base64. They are read first: a journal
    # is read before the file it extends, as the bridge's own readers do. A writer folds the
    # journal by publishing the file whole before it empties the journal, so the file read next
    # is never older than the records; read the other way round, a fold in between pairs the
    # old file with the emptied journal and loses the records.
    for path in script.get("capture_bytes", []):
        try:
            with open(path, "rb") as f:
                found[path] = base64.b64encode(f.read()).decode("ascii")
        except OSError:
            found[path] = None
    for path in script.get("capture", []):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                found[path] = f.read()
        except OSError:
            found[path] = None
    return found


def call_record(program, script, command, index, stdin_text):
    names = script.get("record_env", ["ELECTRON_RUN_AS_NODE"])
    record = {
        "program": program,
        "argv": sys.argv,
        "executable": sys.executable,
        "env_keys": sorted(os.environ),
        "env": {name: os.environ[name] for name in names if name in os.environ},
        "stdin": stdin_text,
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "command": command,
        "call_index": index,
    }
    if "capture" in script or "capture_bytes" in script:
        record["captured"] = captured_files(script)
    return record


def encode_answer(answer, step):
    """The bytes to print: the raw text, or the answer as JSON with optional padding."""
    if "raw" in step:
        return str(step["raw"]).encode("utf-8")
    if step.get("pad_bytes") and isinstance(answer, dict):
        answer = dict(answer)
        answer["padding"] = "x" * int(step["pad_bytes"])
    if isinstance(answer, str):
        return answer.encode("utf-8")
    return (json.dumps(answer, ensure_ascii=False) + "\n").encode("utf-8")


_GRANDCHILD_CODE = """
import os, sys, time
hold, after, text = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if text:
    time.sleep(after / 1000)
    try:
        os.write(1, text.encode())
    except OSError:
        pass
time.sleep(max(0, hold - (after if text else 0)) / 1000)
"""


def _write_all(data, step):
    chunk = int(step.get("chunk_bytes", 0)) or len(data) or 1
    pause = int(step.get("chunk_delay_ms", 0)) / 1000
    for start in range(0, len(data), chunk):
        view = memoryview(data)[start:start + chunk]
        while view:
            written = os.write(1, view)
            view = view[written:]
        if pause and start + chunk < len(data):
            time.sleep(pause)


def _hang(step):
    limit = time.monotonic() + float(step.get("hang_max_s", 300))
    while time.monotonic() < limit:
        time.sleep(0.5)


def perform(step, data, record_env):
    """Prints `data` with the behaviour the step asks for, then exits."""
    if step.get("delay_ms"):
        time.sleep(int(step["delay_ms"]) / 1000)
    if step.get("stderr"):
        sys.stderr.write(str(step["stderr"]))
        sys.stderr.flush()
    grandchild = step.get("grandchild")
    if grandchild:
        child = subprocess.Popen(
            [sys.executable, "-c", _GRANDCHILD_CODE, str(int(grandchild.get("hold_ms", 30000))),
             str(int(grandchild.get("write_after_ms", 0))), str(grandchild.get("text", ""))],
            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        append_record(record_env, {"event": "grandchild", "pid": child.pid})
    if step.get("hang") == "before":
        _hang(step)
    try:
        _write_all(data, step)
        if step.get("trailing_bytes"):
            _write_all(b"z" * int(step["trailing_bytes"]), {})
    except BrokenPipeError:
        os._exit(1)
    if step.get("hang") == "after":
        _hang(step)
    if step.get("signal") is not None:
        sig = step["signal"]
        signum = int(sig) if str(sig).isdigit() else getattr(signal, "SIG" + str(sig).upper())
        if signum not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
        time.sleep(5)
    os._exit(int(step.get("exit_code", 0)))


def refuse(record_env, record, message):
    record["violation"] = message
    append_record(record_env, record)
    sys.stderr.write(f"error: {message}\n")
    sys.exit(2)


# ---- The OpenClaw command line --------------------------------------------------------------

def parse_agent_params(text, timeout_ms):
    try:
        pairs = json.loads(text, object_pairs_hook=lambda p: p)
    except ValueError as e:
        raise Violation(f"agent --params is not JSON: {e}")
    if not isinstance(pairs, list) or [k for k, _ in pairs] != AGENT_PARAM_KEYS:
        raise Violation(f"agent --params must have exactly the members {AGENT_PARAM_KEYS} "
                        "in this order")
    params = dict(pairs)
    if params["deliver"] is not False:
        raise Violation("agent deliver must be false")
    for key in ("idempotencyKey", "message", "sessionId"):
        if not isinstance(params[key], str):
            raise Violation(f"agent {key} must be a string")
    key = params["idempotencyKey"]
    if not (key.startswith("pivrex-") and len(key) == 71
            and all(c in "0123456789abcdef" for c in key[7:])):
        raise Violation("agent idempotencyKey must be pivrex- and a lower-case SHA-256")
    timeout = params["timeout"]
    if type(timeout) is not int or timeout <= 0:
        raise Violation("agent timeout must be a positive whole number of seconds")
    if timeout_ms != str(timeout * 1000):
        raise Violation(f"--timeout {timeout_ms} does not match timeout {timeout} s")
    return params


def classify(args):
    """The command of the argument vector and, for agent, its parameters."""
    if args[:2] != ["gateway", "call"]:
        raise Violation(f"unknown command: {args}")
    rest = args[2:]
    if rest == ["--help"]:
        return "help", None
    if rest[:1] == ["sessions.list"]:
        expected = ["sessions.list", "--params", SESSION_LIST_PARAMS, "--json", "--timeout",
                    "12000"]
        if rest != expected:
            raise Violation(f"sessions.list must be called as {expected}")
        return "sessions.list", None
    if rest[:1] == ["agent"]:
        if (len(rest) != 7 or rest[1] != "--params" or rest[3:6] != [
                "--expect-final", "--json", "--timeout"]):
            raise Violation("agent must be called as agent --params P --expect-final --json "
                            "--timeout MS")
        return "agent", parse_agent_params(rest[2], rest[6])
    raise Violation(f"unknown gateway call: {rest}")


def help_answer(step):
    if "text" in step:
        return str(step["text"])
    omit = set(step.get("omit", []))
    kept = [line for line in HELP_TEXT.splitlines(keepends=True)
            if not any(f"--{name} " in line or line.rstrip().endswith(f"--{name}")
                       for name in omit)]
    return "".join(kept)


def sessions_answer(step):
    if "answer" in step:
        return step["answer"]
    sessions = list(step.get("sessions", []))
    for i in range(int(step.get("filler_sessions", 0))):
        sessions.append({"sessionId": f"filler-{i}", "key": f"agent:main:filler-{i}",
                         "agentId": "main"})
    # Empty session objects: long lists that stay small on the wire.
    sessions.extend({} for _ in range(int(step.get("filler_empty", 0))))
    answer = {"count": len(sessions), "sessions": sessions}
    answer.update(step.get("extra", {}))
    for key in step.get("omit", []):
        answer.pop(key, None)
    return answer


def agent_answer(step, params):
    members = {"runId": step.get("run_id", params["idempotencyKey"]),
               "status": step.get("status", "ok")}
    answer = {name: members[name] for name in step.get("order", ["runId", "status"])}
    answer.update(step.get("extra", {"result": {"payloads": [{"text": "done"}]}}))
    return answer


def main():
    script, script_path = load_script(SCRIPT_ENV)
    stdin_text = read_stdin()
    args = sys.argv[1:]
    try:
        command, params = classify(args)
    except Violation as e:
        refuse(RECORD_ENV, call_record("openclaw", script, "", 0, stdin_text), str(e))
    index = next_call_index(script_path, command)
    record = call_record("openclaw", script, command, index, stdin_text)
    if params is not None:
        record["params"] = params
    append_record(RECORD_ENV, record)
    step = pick(script.get(command), index)
    if command == "help":
        answer = help_answer(step)
    elif command == "sessions.list":
        answer = sessions_answer(step)
    else:
        answer = agent_answer(step, params)
    perform(step, encode_answer(answer, step), RECORD_ENV)


if __name__ == "__main__":
    main()
