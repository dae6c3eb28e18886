#!/usr/bin/env bash
# The speed guard: instructions the service executes per request on one
# keep-alive connection, counted by callgrind, for /metrics and /Hello,
# against a budget each. A count, not a time: on one toolchain it moves by
# under 1 % between runs, whatever else the machine is doing.
# Prints every figure with its budget, passing or not; exits 1 when a
# figure is over its budget.
#
# Each path is counted twice, with N and 2N requests, and the difference is
# divided by N, so start-up and shutdown are left out (as
# bench/instructions.sh does). The service and the client share one CPU:
# the service then runs one event loop, and each request arrives while it
# waits, so every request takes the same path and runs agree to within
# 1 % (on two CPUs a request sometimes arrives before the service waits
# for it, and runs differ by 4 %). The service binds port 8085, so the
# script runs in a network namespace of its own, where only it listens
# (as root, like the test command). About a minute, most of it /Hello's
# pauses.
#
#   instructions_check.sh VANTREL_BINARY KEEPALIVE_CLIENT
#
# The budgets are 5 % above the highest figures of the event loop of our
# own (platform/runtime/event_loop.h) in the Release build, g++ 12 and
# Boost 1.81 on Debian 12: 4,976 for /metrics and 5,300 for /Hello (four
# runs each, which spread over 4,975-4,976 and 5,264-5,300; 4,982 and
# 5,296 after the loop took deferred work one round per turn). Under Asio's
# io_context they were 5,309 and 7,108-7,144: the loop skips the read that
# fails after each answer, and a pause sets no kernel timer. A change that
# needs more moves its budget here, in the same commit, and says in its
# message what the instructions buy.
set -euo pipefail

budget_metrics=5225
budget_hello=5565
# /Hello pauses 50 ms a request, so it is counted over fewer requests.
requests_metrics=2000
requests_hello=100

if [ $# -ne 2 ]; then
    echo "usage: $0 VANTREL_BINARY KEEPALIVE_CLIENT" >&2
    exit 2
fi
binary=$(realpath "$1")
client=$(realpath "$2")
port=8085

if [ -z "${INSTRUCTIONS_IN_NETNS:-}" ]; then
    exec env INSTRUCTIONS_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' \
        "$0" "$binary" "$client"
fi

# The first CPU this process may run on.
cpu=$(awk '/^Cpus_allowed_list:/ {split($2, range, /[-,]/); print range[1]}' /proc/self/status)
work=$(mktemp -d)
service=""
cleanup() {
    if [ -n "$service" ]; then
        kill "$service" 2>/dev/null || true
        wait "$service" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Total instructions of one run of the service that answers `requests`
# requests to `path`.
count() {
    local path=$1 requests=$2 profile="$work/callgrind.out"
    taskset -c "$cpu" valgrind --tool=callgrind --callgrind-out-file="$profile" "$binary" \
        >/dev/null 2>"$work/valgrind.log" &
    service=$!
    for _ in $(seq 300); do
        curl -sf -o /dev/null "http://127.0.0.1:$port/metrics" && break
        kill -0 "$service" 2>/dev/null || break
        sleep 0.1
    done
    if ! taskset -c "$cpu" "$client" "$port" "$path" "$requests" >/dev/null; then
        echo "the service did not answer $requests requests to $path:" >&2
        cat "$work/valgrind.log" >&2
        exit 1
    fi
    kill "$service"
    wait "$service" 2>/dev/null || true
    service=""
    awk '/^totals:/ {print $2}' "$profile"
}

# Time adds instructions and never takes them away: the deadline sweep
# wakes every 100 ms, the Date field is rebuilt every second, and a service
# slowed by other work on its CPU reads more of its requests through the
# event loop (one run of 200 /Hello requests beside a busy loop on the same
# CPU: 27,500 more). So each count is the smallest of its runs: at least
# two, and up to four while the figure is over its budget.
failed=0
check() {
    local path=$1 requests=$2 budget=$3 short=0 long=0 runs figure verdict=ok total
    for runs in 1 2 3 4; do
        total=$(count "$path" "$requests")
        ((runs > 1 && total >= short)) || short=$total
        total=$(count "$path" $((2 * requests)))
        ((runs > 1 && total >= long)) || long=$total
        figure=$(((long - short) / requests))
        ((runs < 2 || figure > budget)) || break
    done
    if ((figure > budget)); then
        verdict="OVER BUDGET"
        failed=1
    fi
    printf '%-8s %6d instructions per request, budget %6d: %s (%d more requests: %d -> %d, smallest of %d runs)\n' \
        "$path" "$figure" "$budget" "$verdict" "$requests" "$short" "$long" "$runs"
}

check /metrics "$requests_metrics" "$budget_metrics"
check /Hello "$requests_hello" "$budget_hello"
exit "$failed"
