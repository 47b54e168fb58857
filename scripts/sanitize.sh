#!/usr/bin/env bash
# Builds the bridge with AddressSanitizer and UndefinedBehaviorSanitizer (beside the fuzz
# targets, in build-asan/) and with ThreadSanitizer (build-tsan/), runs the unit tests and the
# end-to-end suites chosen below under each, and runs every fuzz target for a short while on its
# seed corpus. Any sanitizer report fails the run.
#
#   scripts/sanitize.sh [asan] [tsan] [fuzz]      (all three when none is named)
#
# Which end-to-end suites run where (scripts/test.sh runs them all in the release build):
#   - ASan+UBSan runs every suite but the sandbox walk-through and the kill matrix: memory
#     faults live in the parsers and the stores, and every suite reads and writes both. The
#     walk-through plays the same paths again in one long scenario, and the kill matrix is about
#     what survives a crash, which the release build shows as well.
#   - TSan runs the suites where several threads of one `run` meet (tsan_e2e below): push (the
#     connection, its heartbeat and the hub), delivery and delivery_resolution (the review
#     loop's collector and executor, the resolution channel's server), delivery_signals (SIGUSR1
#     and the signal thread while a delivery runs), website_review (the website review worker
#     beside the review loop), and the sandbox walk-through (all of these in one scenario, with
#     a drain while a delivery runs and the website worker beside it). The other suites run
#     short single-threaded commands, or play the same threaded paths again (faults: push
#     closes and service answers the push and delivery suites already drive), and add only time
#     under TSan; a suite added later runs there only once it is named below.
# Every unit test runs under both: the threaded parts (context, wake signals, hub, executor,
# resolution queue, child processes, the shared trust store) have their own tests there.
#
# SANITIZE_JOBS sets how many compile jobs run at once (default: one per core), TEST_JOBS how many
# tests (default: three per core; see scripts/test.sh).
# CMAKE_C_COMPILER_LAUNCHER / CMAKE_CXX_COMPILER_LAUNCHER in the environment (e.g. ccache) are
# taken by CMake when a build folder is first configured.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(asan tsan fuzz)
jobs=${SANITIZE_JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$((3 * $(nproc)))}
# Unoptimised, with line tables for the reports: instrumented code builds in about 60 % of the
# time it takes at -O1, and the suites, which mostly wait on timers, run no slower.
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
           "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only")

# Reports go to files as well as failing the process, so that a test which expects a failing
# exit status cannot hide one.
reports=$(mktemp -d /tmp/bridge-sanitize.XXXXXX)
trap 'rm -rf "$reports"' EXIT
symbolizer=$(command -v llvm-symbolizer-14 || echo /usr/lib/llvm-14/bin/llvm-symbolizer)
export ASAN_SYMBOLIZER_PATH=$symbolizer TSAN_SYMBOLIZER_PATH=$symbolizer
# The end-to-end tests load their own fault libraries with LD_PRELOAD ahead of the runtime.
asan_options="halt_on_error=1:exitcode=86:detect_leaks=1:strict_string_checks=1"
asan_options+=":verify_asan_link_order=0"
asan_options+=":check_initialization_order=1"
ubsan_options="halt_on_error=1:print_stacktrace=1:exitcode=86"
tsan_options="halt_on_error=1:exitcode=86:second_deadlock_stack=1"

fail_on_reports() {
  local found=0 report
  for report in "$reports"/*; do
    [ -e "$report" ] || continue
    found=1
    echo "=== sanitizer report $report" >&2
    cat "$report" >&2
  done
  return $found
}

# The end-to-end suites TSan runs (see above).
tsan_e2e=(push delivery delivery_resolution delivery_signals website_review sandbox)

# The CTest exclusion pattern for TSan: the tools' tests and every end-to-end suite not named in
# tsan_e2e.
tsan_exclusions() {
  local file name skipped=()
  for file in "$root"/tests/e2e/test_*.py; do
    name=$(basename "$file" .py)
    name=${name#test_}
    [[ " ${tsan_e2e[*]} " == *" $name "* ]] || skipped+=("$name")
  done
  local IFS='|'
  echo "^(tools\\.|e2e\\.test_(${skipped[*]})$)"
}

run_tests() {  # build dir, ctest exclusion pattern
  local status=0
  ctest --test-dir "$1" --output-on-failure --parallel "$test_jobs" -E "$2" || status=$?
  fail_on_reports || status=1
  return $status
}

for step in "${steps[@]}"; do
  case "$step" in
    asan)
      cmake -S "$root" -B "$root/build-asan" "${configure[@]}" \
        -DBRIDGE_SANITIZE=address,undefined -DBRIDGE_FUZZ=ON >/dev/null
      cmake --build "$root/build-asan" --parallel "$jobs"
      ASAN_OPTIONS="$asan_options:log_path=$reports/asan" \
      UBSAN_OPTIONS="$ubsan_options:log_path=$reports/ubsan" \
        run_tests "$root/build-asan" '^(tools\.|e2e\.test_(sandbox|kill_matrix)$)'
      ;;
    tsan)
      cmake -S "$root" -B "$root/build-tsan" "${configure[@]}" -DBRIDGE_SANITIZE=thread >/dev/null
      cmake --build "$root/build-tsan" --parallel "$jobs"
      TSAN_OPTIONS="$tsan_options:log_path=$reports/tsan" \
        run_tests "$root/build-tsan" "$(tsan_exclusions)"
      ;;
    fuzz)
      ASAN_OPTIONS="$asan_options" UBSAN_OPTIONS="$ubsan_options" \
        "$root/scripts/fuzz.sh" "$root/build-asan" "${FUZZ_SECONDS:-10}"
      ;;
    *)
      echo "unknown step: $step (asan, tsan or fuzz)" >&2
      exit 2
      ;;
  esac
done
