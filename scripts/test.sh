#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the normal build,
# then the whole suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer. Tests labelled
# "system" (real external servers, long soaks) run in the normal build only,
# as does the count of instructions per request against its budgets
# (instructions_per_request, scripts/instructions_check.sh), which only the
# Release build without sanitizers registers.
# Last, the libFuzzer targets run for 30 s each (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs="$(nproc)"

run_suite() {
    local dir="$1" type="$2" sanitize="$3"
    shift 3
    echo "=== ${dir}: ${type}${sanitize:+, sanitizers ${sanitize}}"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DVANTREL_TESTS=ON -DVANTREL_SANITIZE="$sanitize"
    cmake --build "$dir" -j"$jobs"
    (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

run_suite build Release ""
run_suite build-asan Debug "address,undefined" -LE system
run_suite build-tsan RelWithDebInfo "thread" -LE system
bash scripts/fuzz.sh 30
echo "=== all tests passed"
