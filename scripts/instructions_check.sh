#!/usr/bin/env bash
# The speed guard: instructions the service executes per request on one
# keep-alive connection, counted by callgrind, for /metrics and /Hello as
# wrk asks for them, and for /metrics as Prometheus scrapes it (its 288-byte
# request, bench/requests/prometheus.http, whose fields the parser mostly
# drops unread), against a budget each. A count, not a time: on one toolchain it moves by
# under 1 % between runs, whatever else the machine is doing.
# Prints every figure with its budget, passing or not; exits 1 when a
# figure is over its budget.
#
# Each path is counted twice, with N and 2N requests, and the difference is
# divided by N, so start-up and shutdown are left out (count_instructions
# in tests/system/helpers.sh, which bench/instructions.sh uses too). The
# service and the client share one CPU: the service then runs one event
# loop, and each request arrives while it waits, so every request takes the
# same path and runs agree to within 1 % (on two CPUs a request sometimes
# arrives before the service waits for it, and runs differ by several
# percent). The service binds port 8085, so the script runs in a network
# namespace of its own, where only it listens (as root, like the test
# command). Under a minute.
#
#   instructions_check.sh VANTREL_BINARY KEEPALIVE_CLIENT
#
# The budgets are 5 % above the highest figures of four runs of the Release
# build (g++ 12 and Boost 1.81 on Debian 12), the scrape's of four (6515 to
# 6516); their history is in bench/README.md ("The speed guard"). A change
# that needs more moves its budget here, in the same commit, and says in its
# message what the instructions buy.
set -euo pipefail

budget_metrics=4904
budget_hello=5347
budget_scrape=6842
# /Hello pauses 50 ms a request, so it is counted over fewer requests.
requests_metrics=2000
requests_hello=100
scrape=$(realpath "$(dirname "$0")/../bench/requests/prometheus.http")

if [ $# -ne 2 ]; then
    echo "usage: $0 VANTREL_BINARY KEEPALIVE_CLIENT" >&2
    exit 2
fi
binary=$(realpath "$1")
client=$(realpath "$2")

if [ -z "${INSTRUCTIONS_IN_NETNS:-}" ]; then
    exec env INSTRUCTIONS_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' \
        "$0" "$binary" "$client"
fi

source "$(dirname "$0")/../tests/system/helpers.sh"
# The first CPU this process may run on.
cpu=$(awk '/^Cpus_allowed_list:/ {split($2, range, /[-,]/); print range[1]}' /proc/self/status)
work=$(mktemp -d)
trap 'stop_started; rm -rf "$work"' EXIT

# Time adds instructions and never takes them away: a busy thread's upkeep
# runs every 100 ms, the Date field is rebuilt every second, and a service
# slowed by other work on its CPU reads more of its requests through the
# event loop. So each count is the smallest of its runs: at least two, and
# up to four while the figure is over its budget.
failed=0
# check LABEL PATH|@FILE REQUESTS BUDGET
check() {
    local label=$1 path=$2 requests=$3 budget=$4 short=0 long=0 runs figure verdict=ok total
    for runs in 1 2 3 4; do
        total=$(count_instructions "$work/callgrind.out" "$binary" "$client" "$path" "$requests" 1 "$cpu")
        ((runs > 1 && total >= short)) || short=$total
        total=$(count_instructions "$work/callgrind.out" "$binary" "$client" "$path" $((2 * requests)) 1 "$cpu")
        ((runs > 1 && total >= long)) || long=$total
        figure=$(((long - short) / requests))
        ((runs < 2 || figure > budget)) || break
    done
    if ((figure > budget)); then
        verdict="OVER BUDGET"
        failed=1
    fi
    printf '%-8s %6d instructions per request, budget %6d: %s (%d more requests: %d -> %d, smallest of %d runs)\n' \
        "$label" "$figure" "$budget" "$verdict" "$requests" "$short" "$long" "$runs"
}

check /metrics /metrics "$requests_metrics" "$budget_metrics"
check /Hello /Hello "$requests_hello" "$budget_hello"
check scrape "@$scrape" "$requests_metrics" "$budget_scrape"
exit "$failed"
