#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the normal build,
# then the whole suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer. Tests labelled
# "system" (real external servers, long soaks) run in the normal build only,
# as does the count of instructions per request against its budgets
# (instructions_per_request, scripts/instructions_check.sh), which only the
# Release build without sanitizers registers.
# Last, the libFuzzer targets run for 30 s each (scripts/fuzz.sh).
#
#   scripts/test.sh          everything
#   scripts/test.sh quick    the normal build's unit, socket and quick tests of
#                            the real binary (all but the "system" and
#                            "instructions" labels), for iteration
#
# Every build compiles under ccache. The normal build has the flags of
# scripts/package.sh's amd64 builds (VANTREL_REPRODUCIBLE), so that the
# package test finds their objects in the cache. The count of instructions runs first and alone; then,
# while the normal build's system tests run (most of their time is spent
# waiting on servers, boots and alerts), the sanitizer and fuzzer builds
# compile at a lower priority on the CPU those tests leave idle.
set -euo pipefail
cd "$(dirname "$0")/.."
tier="${1:-full}"
case "$tier" in
    full | quick) ;;
    *)
        echo "usage: $0 [quick]" >&2
        exit 2
        ;;
esac
source tests/system/helpers.sh
bash scripts/install-deps.sh test
jobs="$(nproc)"
export CCACHE_BASEDIR="$PWD"

# build_suite DIR TYPE SANITIZERS [CMAKE ARGUMENTS...]: configures and builds.
build_suite() {
    local dir="$1" type="$2" sanitize="$3"
    shift 3
    echo "=== ${dir}: ${type}${sanitize:+, sanitizers ${sanitize}}"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DVANTREL_TESTS=ON -DVANTREL_SANITIZE="$sanitize" \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"
    # The locale scripts/package.sh compiles under: ccache keys each
    # compilation on these variables too.
    env -u LANG -u LC_CTYPE -u LC_MESSAGES LC_ALL=C.UTF-8 cmake --build "$dir" -j"$jobs"
}

# run_tests DIR [CTEST ARGUMENTS...]
run_tests() {
    local dir="$1"
    shift
    echo "=== ${dir}: ctest $*"
    (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

build_suite build Release "" -DVANTREL_REPRODUCIBLE=ON
if [ "$tier" = quick ]; then
    run_tests build -LE "system|instructions"
    echo "=== quick tests passed"
    exit 0
fi
run_tests build -L instructions

builds_log="build/other-builds.log"
echo "=== building build-asan, build-tsan and build-fuzz meanwhile (log: $builds_log)"
(
    renice -n 10 -p "$BASHPID" >/dev/null
    build_suite build-asan Debug "address,undefined"
    build_suite build-tsan RelWithDebInfo "thread"
    bash scripts/fuzz.sh build
) >"$builds_log" 2>&1 &
builds=$!
trap 'stop_tree "$builds"' EXIT
run_tests build -LE instructions
if ! wait "$builds"; then
    tail -n 60 "$builds_log"
    fail "the sanitizer or fuzzer builds failed (log: $builds_log)"
fi
trap - EXIT

run_tests build-asan -LE system
run_tests build-tsan -LE system
bash scripts/fuzz.sh 30
echo "=== all tests passed"
