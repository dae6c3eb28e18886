#!/usr/bin/env bash
# Two builds of the service side by side at saturation: a baseline binary
# (AB_BASELINE, built from another commit) and this tree's, in turn within
# each repetition, so that drift on the shared machine hits both alike. For
# each scenario it prints the medians of throughput and of CPU time per
# request, and their ratios, this tree over the baseline.
#
#   AB_BASELINE=/path/to/old/vantrel bash bench/ab.sh
#
# Scenarios: /metrics on 64 and 1,000 keep-alive connections and /Hello on
# 1,000, wrk on every core (as run.sh); then /metrics on 64 connections
# with the service pinned to the last core and wrk to the others. /metrics
# is asked for with wrk's request and, on 64 connections, Prometheus's
# (scrape, bench/requests/prometheus.http); /Hello with curl's. Last, the
# RSS each build holds per idle connection (10,000 that each had one
# answer, as in run.sh).
# Settings: AB_REPS (3), AB_DURATION (seconds per wrk run, 10), AB_IDLE
# (10000), BENCH_OUT (bench/results/ab).
set -euo pipefail
cd "$(dirname "$0")/.."

baseline=${AB_BASELINE:?AB_BASELINE names the baseline binary}
reps=${AB_REPS:-3}
duration=${AB_DURATION:-10}
out=${BENCH_OUT:-bench/results/ab}
idle=${AB_IDLE:-10000}
source tests/system/helpers.sh
bench_setup vantrel idle_clients

cores=$(nproc)
hz=$(getconf CLK_TCK)
raw="$out/raw.tsv"
printf 'scenario\tbuild\trep\treqs\tcpu_us\n' >"$raw"

# run SCENARIO BUILD BINARY REP PATH CONNS PIN [RECORDED]: one wrk run
# against a fresh service, with wrk's request or the one recorded in the
# file RECORDED; appends requests a second and CPU microseconds per request.
run() {
    local scenario=$1 name=$2 binary=$3 rep=$4 path=$5 conns=$6 pin=$7 script=() recorded=()
    [ -z "${8:-}" ] || { script=(-s bench/request.lua); recorded=(-- "$8"); }
    local serverPin=() wrkPin=() pid t0 t1 log="$work/wrk.txt"
    if [ "$pin" = pinned ]; then
        serverPin=(taskset -c "$((cores - 1))")
        wrkPin=(taskset -c "0-$((cores - 2))")
    fi
    start_server 8085 /dev/null "${serverPin[@]}" "$binary"
    pid=$started
    t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    "${wrkPin[@]}" wrk -t"$cores" -c"$conns" -d"${duration}s" --timeout 5s "${script[@]}" \
        "http://127.0.0.1:8085$path" "${recorded[@]}" >"$log" 2>&1 || true
    t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    stop_pid "$pid"
    awk -v s="$scenario" -v b="$name" -v r="$rep" -v ticks="$((t1 - t0))" -v hz="$hz" '
        /requests in/ { requests = $1 }
        /^Requests\/sec:/ { rate = $2 }
        END { printf "%s\t%s\t%s\t%.0f\t%.3f\n", s, b, r, rate, ticks / hz * 1e6 / requests }
    ' "$log" >>"$raw"
    tail -1 "$raw"
}

scrape=bench/requests/prometheus.http
scenarios=("metrics-64 /metrics 64 free" "scrape-64 /metrics 64 free $scrape" "metrics-1000 /metrics 1000 free"
    "hello-1000 /Hello 1000 free bench/requests/curl-hello.http" "pinned-64 /metrics 64 pinned"
    "pinned-scrape-64 /metrics 64 pinned $scrape")
for rep in $(seq "$reps"); do
    for scenario in "${scenarios[@]}"; do
        read -r name path conns pin recorded <<<"$scenario"
        run "$name" baseline "$baseline" "$rep" "$path" "$conns" "$pin" "$recorded"
        run "$name" this "$build/vantrel" "$rep" "$path" "$conns" "$pin" "$recorded"
    done
done

echo "== medians of $reps runs of ${duration} s; ratios: this tree / baseline"
awk -F'\t' 'NR > 1 { key = $1 "\t" $2; n[key]++; reqs[key, n[key]] = $4; cpu[key, n[key]] = $5
                     if (!($1 in seen)) { seen[$1] = 1; order[++count] = $1 } }
    function median(arr, key, count,   i, j, v, t) {
        for (i = 1; i <= count; i++) v[i] = arr[key, i]
        for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
        return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
    }
    END {
        printf "%-16s %12s %12s %10s %10s %8s %8s\n", "scenario", "req/s base", "req/s this", "cpu base", "cpu this", "req/s", "cpu"
        for (i = 1; i <= count; i++) {
            s = order[i]; a = s "\tbaseline"; b = s "\tthis"
            ra = median(reqs, a, n[a]); rb = median(reqs, b, n[b])
            ca = median(cpu, a, n[a]); cb = median(cpu, b, n[b])
            printf "%-16s %12.0f %12.0f %10.2f %10.2f %8.3f %8.3f\n", s, ra, rb, ca, cb, rb / ra, cb / ca
        }
    }' "$raw" | tee "$out/summary.txt"

echo "== RSS per idle connection, $idle connections"
for name in baseline this; do
    binary=$baseline
    [ "$name" = this ] && binary=$build/vantrel
    start_server 8085 /dev/null "$binary"
    pid=$started
    before=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    start_idle_clients 8085 "$idle" 40 "$name"
    after=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    stop_pid "$idle_client"
    stop_pid "$pid"
    echo "$name: RSS $before KiB -> $after KiB, $(((after - before) * 1024 / idle)) bytes per connection" |
        tee -a "$out/summary.txt"
done
