#!/usr/bin/env bash
# Runs every fuzz target of a build made with BRIDGE_FUZZ for a while on its seed corpus
# (fuzz/corpus/<target>/, never written to), as many at a time as there are cores. A crash, a
# sanitizer report or a broken invariant fails the run and keeps the input that caused it.
#
#   scripts/fuzz.sh BUILD_DIR [SECONDS_EACH]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS_EACH]}
seconds=${2:-10}
work=$(mktemp -d /tmp/bridge-fuzz.XXXXXX)

run_one() {  # target name
  local name=$1 found="$work/$1"
  mkdir -p "$found/corpus"
  # New inputs go to the scratch corpus first in line; the seeds are only read.
  if "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$found/" "$found/corpus" "$root/fuzz/corpus/$name" \
       >"$found/log" 2>&1; then
    echo "fuzz $name: $(grep -o 'Done [0-9]* runs' "$found/log" || echo 'done')"
  else
    echo "fuzz $name: FAILED" >&2
    tail -n 60 "$found/log" >&2
    for artifact in "$found"/crash-* "$found"/leak-* "$found"/timeout-* "$found"/oom-*; do
      [ -e "$artifact" ] && echo "input ($artifact): $(base64 -w0 "$artifact")" >&2
    done
    return 1
  fi
}
export -f run_one
export build seconds work root

targets=()
for source in "$root"/fuzz/*_fuzzer.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one {}' || status=1
[ $status -eq 0 ] && rm -rf "$work"
exit $status
