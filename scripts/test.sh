#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end) through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# The folders include one another in one direction only.
python3 "$root/scripts/check-include-order.py"
"$root/scripts/build.sh"
build_dir=${BUILD_DIR:-$root/build}
# The end-to-end suites spend most of their time waiting on the bridge's timers and the
# simulators, not on a core: three tests per core finish in about a third of the time of one.
jobs=${TEST_JOBS:-$((3 * $(nproc)))}
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs"
# The suites in which the bridge reads what its peers send (claims, references and signals, the
# website review answers, the platforms' answers and the notification events, push frames, the
# agents' output), once more with the stack limited to 512 KiB, the default of a secondary thread
# on macOS: every thread the bridge runs on has a stack of its own size, whatever this limit.
(ulimit -s 512 && ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" \
  -R '^e2e\.test_(references|intake|website_review|notifications|push|delivery)$')
