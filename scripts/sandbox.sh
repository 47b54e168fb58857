#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds, and plays the sandbox
# walk-through, in which `bridge run` carries handoffs between simulated peers.
#
#   scripts/sandbox.sh [--keep-running] [--dir DIR]      the walk-through
#   scripts/sandbox.sh handoff DIR --pr N --note TEXT     one more handoff into a sandbox kept
#                                                         running in DIR (see the README)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export PYTHONPATH="$root/tests${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
if [ "${1:-}" = handoff ]; then
  exec python3 -m sandbox "$@"
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null
exec python3 -m sandbox --bridge "${BUILD_DIR:-$root/build}/bridge" "$@"
