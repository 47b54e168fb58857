"""The sandbox on the command line.

    python3 -m sandbox [--bridge PATH] [--dir DIR] [--keep-running]
        plays the walk-through (see scenario.py) against the bridge binary (default: $BRIDGE_BIN,
        else build/bridge of this checkout), in DIR (default: a new folder under /tmp), and
        exits 0 when every check passed. With --keep-running the sandbox stays up after the
        walk-through, with `bridge run` in it, until SIGINT or SIGTERM.

    python3 -m sandbox handoff DIR --pr N (--note TEXT | --comment ID BODY) [--runtime NAME]
                               [--id TASK]
        queues one more handoff in the sandbox kept running in DIR: signed with the sandbox's
        key, its binding stored, announced on the push channel. Without --runtime it goes to
        the OpenClaw session, with --runtime hermes to the runtime helper's conversation.
"""

import argparse
import os
import signal
import sys
import tempfile
import threading
import time

from .scenario import Walkthrough
from .world import Sandbox, note, review_comment

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def play(argv):
    parser = argparse.ArgumentParser(prog="sandbox", description="the bridge's walk-through")
    parser.add_argument("--bridge", default=os.environ.get("BRIDGE_BIN")
                        or os.path.join(ROOT, "build", "bridge"))
    parser.add_argument("--dir", help="folder to play in (created; default: a new one in /tmp)")
    parser.add_argument("--keep-running", action="store_true",
                        help="leave the sandbox up after the walk-through")
    args = parser.parse_args(argv)
    if not os.access(args.bridge, os.X_OK):
        parser.error("no bridge binary at %s (build it first: scripts/build.sh)" % args.bridge)
    root = os.path.abspath(args.dir) if args.dir else tempfile.mkdtemp(prefix="bridge-sandbox-")
    stop = threading.Event()
    if args.keep_running:
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, lambda *_: stop.set())
    walk = Walkthrough(root, os.path.abspath(args.bridge), sys.stdout,
                       keep_running=args.keep_running, stop_event=stop)
    try:
        checks, failure = walk.run()
    except KeyboardInterrupt:
        print("\ninterrupted; what the sandbox wrote so far lives in " + root, flush=True)
        return 130
    return walk.report(checks, failure)


def handoff(argv):
    parser = argparse.ArgumentParser(prog="sandbox handoff",
                                     description="queue a handoff in a running sandbox")
    parser.add_argument("dir")
    parser.add_argument("--pr", type=int, required=True)
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--note", help="a pass-through note")
    what.add_argument("--comment", nargs=2, metavar=("ID", "BODY"), help="a review comment")
    parser.add_argument("--runtime", help="deliver through the runtime helper as this runtime")
    parser.add_argument("--id", help="the task id (default: made from the time)")
    args = parser.parse_args(argv)
    if args.note is not None:
        message = note(args.note)
    else:
        message = review_comment(int(args.comment[0]), args.comment[1], pr=args.pr)
    task_id = args.id or "handoff-%d" % int(time.time() * 1000)
    try:
        world = Sandbox.attach(args.dir)
        world.queue(world.handoff(task_id, pr=args.pr, message=message, runtime=args.runtime))
    except OSError as err:  # no sandbox there, or it is no longer running
        print("sandbox handoff: %s" % err, file=sys.stderr)
        return 1
    print(task_id)
    return 0


def main(argv):
    if argv[:1] == ["handoff"]:
        return handoff(argv[1:])
    return play(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
