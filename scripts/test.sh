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
ctest --test-dir "$build_dir" --output-on-failure --parallel "${TEST_JOBS:-$((3 * $(nproc)))}"
