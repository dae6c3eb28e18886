#!/usr/bin/env bash
# Where the service's time and memory go: a CPU profile (perf, software
# clock) under run.sh's /metrics load of 64 keep-alive connections, once
# with wrk's request (profile-cpu.txt) and once with Prometheus's scrape
# (profile-cpu-scrape.txt, bench/requests/prometheus.http), and a heap
# profile (heaptrack) of idle keep-alive connections that each had one
# answered request. Writes text reports to bench/results/.
#
# Settings (environment):
#   PROFILE_DURATION   seconds of /metrics load under perf       (15)
#   BENCH_IDLE         idle connections under heaptrack          (10000)
#   BENCH_OUT          where the reports go                      (bench/results)
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${PROFILE_DURATION:-15}
idle=${BENCH_IDLE:-10000}
out=${BENCH_OUT:-bench/results}
port=8085

source tests/system/helpers.sh
bench_setup vantrel idle_clients

# CPU: sampled on the software clock, which works where the hardware
# counters are not available (virtual machines); DWARF call chains because
# the Release build keeps no frame pointers.
report() {
    perf report -i "$work/perf.data" --stdio -g none "$@" 2>/dev/null |
        grep -v '^#' | grep -v '^$' | sed -E 's/[[:space:]-]+$//'
}
# Under perf or heaptrack the service takes longer to start than
# wait_answers allows by default: a minute.
#   cpuProfile REPORT [RECORDED_REQUEST]: a fresh service under perf and wrk.
cpuProfile() {
    local script=() recorded=() request="wrk's own request" service perfPid
    [ -z "${2:-}" ] || { script=(-s bench/request.lua); recorded=(-- "$2"); request=$2; }
    "$build/vantrel" >/dev/null &
    service=$!
    started_pids+=("$service")
    wait_answers "$port" "$service" 60
    perf record -e cpu-clock -F 499 --call-graph dwarf,8192 -p "$service" -o "$work/perf.data" \
        2>"$work/perf.log" &
    perfPid=$!
    started_pids+=("$perfPid")
    # perf writes its file's header once it is attached.
    wait_for --while "$perfPid" 60 test -s "$work/perf.data" || fail "perf failed: $(cat "$work/perf.log")"
    wrk -t"$(nproc)" -c64 -d"${duration}s" --latency "${script[@]}" "http://127.0.0.1:$port/metrics" \
        "${recorded[@]}" >"$work/wrk.txt"
    stop_pid "$perfPid" 120 INT
    stop_pid "$service"
    {
        echo "# perf, cpu-clock, service under wrk -t$(nproc) -c64 /metrics for ${duration} s, $request"
        grep 'Requests/sec' "$work/wrk.txt"
        echo
        echo "## self time by object"
        report --no-children --sort dso | head -8 || true
        echo
        echo "## self time by symbol"
        report --no-children --sort dso,symbol | head -45 || true
        echo
        echo "## time including callees"
        report --children --sort symbol | head -60 || true
    } >"$1"
    echo "CPU profile: $1"
}
cpuProfile "$out/profile-cpu.txt"
cpuProfile "$out/profile-cpu-scrape.txt" bench/requests/prometheus.http

# Memory: the heap of the service with `idle` idle connections.
heaptrack -o "$work/heapdata" "$build/vantrel" >"$work/heaptrack.log" 2>&1 &
heaptrackPid=$!
started_pids+=("$heaptrackPid")
wait_answers "$port" "$heaptrackPid" 60
# The service is the process that holds the port (heaptrack starts it).
service=$(ss -Hltnp "sport = :$port" | sed -nE 's/.*pid=([0-9]+).*/\1/p' | head -n1)
rssBefore=$(awk '/^VmRSS:/ {print $2}' "/proc/$service/status")
start_idle_clients "$port" "$idle" 30 "the service"
rssIdle=$(awk '/^VmRSS:/ {print $2}' "/proc/$service/status")
# The service goes first: closing the clients first would have it serve
# 10,000 end-of-streams before the profile ends.
kill "$service"
wait "$heaptrackPid" || true
stop_pid "$idle_client"
{
    echo "# heaptrack, service with $idle idle keep-alive connections (each after one answered /metrics)"
    echo "RSS under heaptrack: $rssBefore KiB before, $rssIdle KiB idle"
    echo
    heaptrack_print -f "$(ls "$work"/heapdata*)" --print-peaks=1 --print-allocators=0 --print-leaks=0 \
        --print-temporary=0 --print-histogram "$work/histogram.txt" --peak-limit=12 --sub-peak-limit=6 2>/dev/null
    echo
    echo "## allocation sizes: size, count (whole run)"
    sort -n "$work/histogram.txt" | awk '$2 >= 1000'
} >"$out/profile-heap.txt"
echo "heap profile: $out/profile-heap.txt"
