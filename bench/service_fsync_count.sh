#!/usr/bin/env bash
# Counts the flushes to stable storage that storing one received item costs: runs the fixed
# SaveReceived benchmark (200 items) under strace and divides.
#
#   bench/service_fsync_count.sh [path/to/service_bench]
set -euo pipefail
bench=${1:-build-bench/service_bench}
items=200
out=$(mktemp)
trap 'rm -f "$out"' EXIT
strace -f -c -e trace=fsync,fdatasync,sync_file_range -o "$out" \
  "$bench" --benchmark_filter='^SaveReceived/fixed' >/dev/null 2>&1
cat "$out"
# Columns of strace -c: % time, seconds, usecs/call, calls, [errors,] syscall.
calls=$(awk '$NF ~ /^(fsync|fdatasync|sync_file_range)$/ { n += $4 } END { print n + 0 }' "$out")
echo "flush calls: $calls for $items items ($(awk -v c="$calls" -v i="$items" 'BEGIN { printf "%.2f", c / i }') per item)"
