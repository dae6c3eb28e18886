#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each from its seed corpus in
# fuzz/corpus/ for a bounded time, with assertions on. Fails on any crash
# (a failed assertion or check included), leak, time-out or sanitizer report.
# Targets run side by side, as many at once as there are CPUs.
# Usage: scripts/fuzz.sh [seconds per target, default 30]
#        scripts/fuzz.sh build     (builds the targets only)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
dir=build-fuzz

# Optimised, but with assertions on (RelWithDebInfo without its -DNDEBUG):
# an assertion in Beast or in our code is a finding like any other.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
    -DVANTREL_TESTS=OFF -DVANTREL_FUZZ=ON -DVANTREL_SANITIZE=address,undefined \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake --build "$dir" -j"$(nproc)" --target request_stream_fuzzer path_fuzzer framing_differential_fuzzer
[ "$seconds" != build ] || exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_target() {
    local name="$1" max_len="$2" target="${1}_fuzzer"
    local work="$dir/fuzz/work/$name" log="$dir/fuzz/$target.log"
    # New inputs go to a scratch copy; the seeds in the repository stay as they are.
    rm -rf "$work" && mkdir -p "$work" && cp fuzz/corpus/"$name"/* "$work"/
    rm -f "$dir/fuzz/$target"-crash-* "$dir/fuzz/$target"-timeout-* "$dir/fuzz/$target"-leak-*
    echo "=== fuzz ${target}: ${seconds} s"
    # -close_fd_mask=2 keeps the target's own log lines (a handler that throws
    # is noted on stderr) out of the way; libFuzzer's and the sanitizers'
    # reports still appear.
    if ! "$dir/fuzz/$target" "$work" -max_total_time="$seconds" -max_len="$max_len" \
        -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 -print_final_stats=1 \
        -artifact_prefix="$dir/fuzz/$target-" >"$log" 2>&1 ||
        grep -qE "runtime error|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer" "$log"; then
        tail -n 60 "$log"
        # -close_fd_mask=2 hid the target's own account of the failure (a
        # check's message, a failed assertion): replay the input to show it.
        local artifact
        artifact="$(ls "$dir/fuzz/$target"-crash-* "$dir/fuzz/$target"-timeout-* 2>/dev/null | head -n 1)"
        if [ -n "$artifact" ]; then
            echo "--- replay of $artifact:"
            "$dir/fuzz/$target" "$artifact" 2>&1 | grep -vE '^ +#[0-9]+ ' | head -n 60 || true
        fi
        echo "fuzz ${target}: FAILED (artifacts: $dir/fuzz/$target-*)" >&2
        return 1
    fi
    echo "fuzz ${target}: $(grep -oE 'number_of_executed_units: [0-9]+' "$log" | cut -d' ' -f2) executions" \
        "($(grep -oE 'average_exec_per_sec: +[0-9]+' "$log" | grep -oE '[0-9]+$')/s)," \
        "$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1), corpus $(ls "$work" | wc -l) inputs"
}

# Each target with its -max_len. The request stream needs room for a header
# past its 1,024 + 4,096 byte limit (and for the input's own few bytes:
# fuzz/fuzz_input.h); the reference framing runs against the service on the
# same header limit.
names=(request_stream path framing_differential)
max_lens=(8192 1024 8192)
# Every target runs, whatever another found; the script fails at the end if
# any did. Each round runs one target per CPU and prints their reports in
# order.
failed=0
slots="$(nproc)"
for ((first = 0; first < ${#names[@]}; first += slots)); do
    pids=()
    for ((i = first; i < first + slots && i < ${#names[@]}; i++)); do
        run_target "${names[i]}" "${max_lens[i]}" >"$dir/fuzz/${names[i]}.report" 2>&1 &
        pids+=("$!")
    done
    for ((i = first; i < first + ${#pids[@]}; i++)); do
        wait "${pids[i - first]}" || failed=1
        cat "$dir/fuzz/${names[i]}.report"
    done
done
exit "$failed"
