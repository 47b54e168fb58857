#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds, and walks through the
# bridge's start in a throw-away configuration directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null
bridge="${BUILD_DIR:-$root/build}/bridge"

work=$(mktemp -d /tmp/bridge-demo.XXXXXX)
chmod 700 "$work"
config="$work/bridge.json"
say() { printf '\n== %s\n' "$*"; }

say "bridge version"
"$bridge" version

say "bridge init (answers given on standard input; OpenClaw stands in as /bin/true)"
printf 'https://collab.example\n%s\n' "demo-token-0123456789abcdef0123456789" |
  "$bridge" -config "$config" init -openclaw /bin/true
echo
echo "wrote $config:"
cat "$config"
echo

say "bridge run refuses a configuration the desktop client has not upgraded yet"
set +e
"$bridge" -config "$config" run
status=$?
set -e
echo "exit status $status"

say "everything this walk-through wrote lives in $work"
