#!/usr/bin/env python3
"""A stand-in for the desktop client's runtime helper script.

The bridge runs it as `runtime_node runtime_helper <mode> <manifest path>` with
ELECTRON_RUN_AS_NODE=1 and one JSON object on standard input:
{"context": {...work context...}, "id": "...", "message": "..."}. It prints one result object:

    {"permission_tools": [...] (left out when empty), "not_started": false, "status": "...",
     "error": "", "exit_code": 0, "execution_ref": "..."}

Modes and their default answers: check -> "ready"; execute -> "ok"; enqueue -> "pending" with a
64-character execution_ref; observe -> "ok". A wrong argument vector, a mode outside these four,
input that is not such an object, or a missing ELECTRON_RUN_AS_NODE=1 is refused with exit
status 2 and recorded as a "violation".

Environment:
    RUNTIME_HELPER_SIM_SCRIPT   JSON file with the script (optional)
    RUNTIME_HELPER_SIM_RECORD   file that every call appends one JSON line to (optional)

Script: one section per mode, each a step or a list of steps (the n-th call of that mode gets
the n-th entry, the last one repeats):

    {"execute": {"result": {"status": "error", "error": "runtime_execution_failed"},
                 "exit_code": 1},
     "observe": [{"result": {"status": "pending"}}, {"result": {"status": "ok"}}],
     "check": {"raw": "not json"},
     "by_text": {"execute": {"NEEDLE": {"exit_code": 1}}},
     "require_electron_run_as_node": true,
     "record_env": ["ELECTRON_RUN_AS_NODE"]}

"by_text" gives a mode the step of the first listed text that its input message contains, in
place of the counted step. A step's "result" members replace the defaults, "omit" drops members, and the behaviour keys of
openclaw_sim.py (raw, pad_bytes, trailing_bytes, delay_ms, chunk_bytes, chunk_delay_ms, stderr,
grandchild, hang, signal, exit_code) apply. Records are those of openclaw_sim.py plus "mode",
"manifest", "manifest_exists" and the parsed "input".
"""

import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import openclaw_sim as sim  # noqa: E402  (the shared simulator machinery)

SCRIPT_ENV = "RUNTIME_HELPER_SIM_SCRIPT"
RECORD_ENV = "RUNTIME_HELPER_SIM_RECORD"

MODES = ("check", "execute", "enqueue", "observe")
DEFAULT_STATUS = {"check": "ready", "execute": "ok", "enqueue": "pending", "observe": "ok"}
RESULT_ORDER = ["permission_tools", "not_started", "status", "error", "exit_code",
                "execution_ref"]


def execution_ref(task_input):
    """A stable 64-character reference for an enqueued delivery."""
    text = task_input["id"] + "\0" + task_input["message"]
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def parse_input(text):
    try:
        value = json.loads(text)
    except ValueError as e:
        raise sim.Violation(f"standard input is not JSON: {e}")
    if not isinstance(value, dict) or set(value) != {"context", "id", "message"}:
        raise sim.Violation("standard input must be an object with context, id and message")
    if not isinstance(value["context"], dict):
        raise sim.Violation("context must be an object")
    if not isinstance(value["id"], str) or not isinstance(value["message"], str):
        raise sim.Violation("id and message must be strings")
    return value


def build_result(mode, task_input, step):
    result = {"permission_tools": [], "not_started": False, "status": DEFAULT_STATUS[mode],
              "error": "", "exit_code": 0,
              "execution_ref": execution_ref(task_input) if mode == "enqueue" else ""}
    result.update(step.get("result", {}))
    for key in step.get("omit", []):
        result.pop(key, None)
    ordered = {key: result[key] for key in RESULT_ORDER if key in result}
    ordered.update({k: v for k, v in result.items() if k not in ordered})
    if not ordered.get("permission_tools") and "permission_tools" in ordered:
        del ordered["permission_tools"]
    return ordered


def main():
    script, script_path = sim.load_script(SCRIPT_ENV)
    stdin_text = sim.read_stdin()
    args = sys.argv[1:]
    mode = args[0] if args else ""
    record = sim.call_record("runtime_helper", script, mode, 0, stdin_text)
    record["mode"] = mode
    record["manifest"] = args[1] if len(args) > 1 else ""
    record["manifest_exists"] = len(args) > 1 and os.path.isfile(args[1])
    try:
        if len(args) != 2 or mode not in MODES or not args[1]:
            raise sim.Violation(f"usage: runtime_helper (check|execute|enqueue|observe) "
                                f"<manifest>; got {args}")
        if (script.get("require_electron_run_as_node", True)
                and os.environ.get("ELECTRON_RUN_AS_NODE") != "1"):
            raise sim.Violation("ELECTRON_RUN_AS_NODE=1 is missing")
        task_input = parse_input(stdin_text)
    except sim.Violation as e:
        sim.refuse(RECORD_ENV, record, str(e))
    index = sim.next_call_index(script_path, mode)
    record["call_index"] = index
    record["input"] = task_input
    sim.append_record(RECORD_ENV, record)
    step = sim.pick(script.get(mode), index)
    for needle, chosen in script.get("by_text", {}).get(mode, {}).items():
        if needle in task_input["message"]:
            step = chosen
    sim.perform(step, sim.encode_answer(build_result(mode, task_input, step), step), RECORD_ENV)


if __name__ == "__main__":
    main()
