#!/usr/bin/env bash
# Instructions the service executes per keep-alive request, counted by
# callgrind: the one figure of this machine that its noise does not move.
# Runs the Release binary under valgrind twice, with N and with 2N requests
# on C connections (keepalive_client, each request as wrk sends it or as
# recorded, C in flight at once), and prints the difference divided by N,
# so that start-up is left out.
#
# Settings (environment):
#   INSTRUCTIONS_PATH   the path asked for, or @FILE, a recorded request
#                       (bench/requests/prometheus.http)  (/metrics)
#   INSTRUCTIONS_N      requests in the shorter run (5000)
#   INSTRUCTIONS_CONNS  connections, C              (1)
#   INSTRUCTIONS_BINARY the service measured        (the one built here)
#   BENCH_OUT           where the profile goes      (bench/results)
set -euo pipefail
cd "$(dirname "$0")/.."

path=${INSTRUCTIONS_PATH:-/metrics}
n=${INSTRUCTIONS_N:-5000}
conns=${INSTRUCTIONS_CONNS:-1}
out=${BENCH_OUT:-bench/results}

source tests/system/helpers.sh
bench_setup vantrel keepalive_client
binary=${INSTRUCTIONS_BINARY:-$build/vantrel}

short=$(count_instructions "$work/callgrind.$n" "$binary" "$build/bench/keepalive_client" "$path" "$n" "$conns")
long=$(count_instructions "$work/callgrind.$((2 * n))" "$binary" "$build/bench/keepalive_client" "$path" $((2 * n)) "$conns")
perRequest=$(((long - short) / n))
summary="instructions per keep-alive request to $path on $conns connections: $perRequest ($n more requests: $short -> $long)"
echo "$summary"
{
    echo "# $summary"
    echo "# the longer run's instructions by function, its top 40"
    callgrind_annotate "$work/callgrind.$((2 * n))" 2>/dev/null | awk '/^Ir/ { on = 1 } on && n++ < 42'
} >"$out/instructions-profile.txt"
echo "profile: $out/instructions-profile.txt"
