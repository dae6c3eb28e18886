#!/usr/bin/env bash
# Measures the service against nginx, the ceiling responder and Node's http
# module (a cluster of one process per core, and one process), one after the
# other on this machine with identical wrk settings, and prints a table of
# medians and the ratios measured within this run. Writes the raw figures,
# the medians and a plot to bench/results/.
#
# /metrics is asked for twice: with wrk's own 47-byte request (scenarios
# metrics and pinned) and with Prometheus's scrape (scrape and
# pinned-scrape, bench/requests/prometheus.http); /Hello with curl's
# request (bench/requests/curl-hello.http). Each server, the ceiling too,
# reads the same bytes.
#
# Settings (environment):
#   BENCH_DURATION        seconds per wrk run                 (10)
#   BENCH_REPS            repetitions of every run            (3)
#   BENCH_METRICS_CONNS   connections for /metrics            ("64 1000 10000")
#   BENCH_HELLO_CONNS     connections for /Hello              ("100 1000 10000")
#   BENCH_PINNED_REPS     alternations of the pinned run      (5)
#   BENCH_IDLE            idle connections for the memory run (10000)
#   BENCH_OUT             where the figures go                (bench/results)
#   BENCH_STEPS           the steps run, of "keepalive close hello pinned memory micro" (all)
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true
cd "$(dirname "$0")/.."

duration=${BENCH_DURATION:-10}
reps=${BENCH_REPS:-3}
metricsConns=${BENCH_METRICS_CONNS:-"64 1000 10000"}
helloConns=${BENCH_HELLO_CONNS:-"100 1000 10000"}
pinnedReps=${BENCH_PINNED_REPS:-5}
idle=${BENCH_IDLE:-10000}
out=${BENCH_OUT:-bench/results}
steps=" ${BENCH_STEPS:-keepalive close hello pinned memory micro} "
servicePort=8085 # fixed in the service
nginxPort=18086
ceilingPort=18087
nodeClusterPort=18088
nodePort=18089
cores=$(nproc) # the service serves on one thread per core; the peers match it
uringPort=18090
# The pinned run sets these: a command that pins the servers (taskset), the
# peers' threads or workers, and one that pins wrk with its thread count.
pin=()
peerThreads=$cores
wrkPin=()
wrkThreads=$cores

source tests/system/helpers.sh
bench_setup vantrel ceiling ceiling_uring idle_clients micro_bench
raw="$out/raw.tsv"
printf 'scenario\tserver\tconnections\trep\treq_per_s\tp50_ms\tp99_ms\terrors\tnot_ok\tcpu_us_per_req\tuser_us_per_req\n' >"$raw"

# Each start sets `started` to the new process id. The server of an earlier
# step may still be closing its port: start_server waits for it.
startService() {
    start_server "$servicePort" "$work/vantrel.out" "${pin[@]}" "$build/vantrel"
}

startNginx() {
    write_nginx_conf "$nginxPort" "$peerThreads" "$body"
    start_server "$nginxPort" - "${pin[@]}" "${nginx_command[@]}"
}

# startCeiling PROGRAM PORT: the epoll ceiling or the io_uring one.
startCeiling() {
    start_server "$2" - "${pin[@]}" "$build/bench/$1" "$2" "$work/body" "$peerThreads"
}

# startNode PORT WORKERS: Node's http module, as a cluster or one process.
startNode() {
    local port=$1 workers=$2 log="$work/node-$1.out" status=0
    wait_port_free "$port"
    node bench/node_peer.js "$port" "$work/body" "$workers" >"$log" 2>&1 &
    started=$!
    started_pids+=("$started")
    # A cluster is ready when every worker listens, which it prints.
    wait_for --while "$started" 10 grep -qs '^ready' "$log" || status=$?
    case $status in
        0) ;;
        2) fail "node $started ended at start: $(cat "$log")" ;;
        *) fail "node does not listen on $port" ;;
    esac
}

step() { [[ $steps == *" $1 "* ]]; }

# One wrk run; appends its row to raw.tsv.
#   measure SCENARIO SERVER PORT PATH CONNECTIONS REP [wrk options...]
measure() {
    local scenario=$1 server=$2 port=$3 path=$4 conns=$5 rep=$6
    shift 6
    local log="$work/wrk-$scenario-$server-$conns-$rep.txt" pid user0 system0 user1 system1
    # The request, from its scenario: wrk's own, Prometheus's scrape or curl's.
    local script=() recorded=()
    case "$scenario" in
        scrape | pinned-scrape) script=(-s bench/request.lua) recorded=(-- bench/requests/prometheus.http) ;;
        hello) script=(-s bench/status.lua) recorded=(-- bench/requests/curl-hello.http) ;;
    esac
    case "$server" in
        vantrel) pid=$servicePid ;;
        nginx) pid=$nginxPid ;;
        node-2p) pid=$nodeClusterPid ;;
        node-1p) pid=$nodePid ;;
        uring) pid=$uringPid ;;
        *) pid=$ceilingPid ;;
    esac
    read -r user0 system0 < <(cpu_ticks "$pid")
    "${wrkPin[@]}" wrk -t"$wrkThreads" -c"$conns" -d"${duration}s" --timeout 5s --latency "${script[@]}" "$@" \
        "http://127.0.0.1:$port$path" "${recorded[@]}" >"$log" 2>&1 || true
    read -r user1 system1 < <(cpu_ticks "$pid")
    local hz
    hz=$(getconf CLK_TCK)
    awk -v scenario="$scenario" -v server="$server" -v conns="$conns" -v rep="$rep" \
        -v cpuSeconds="$(awk -v t="$((user1 + system1 - user0 - system0))" -v hz="$hz" 'BEGIN { print t / hz }')" \
        -v userSeconds="$(awk -v t="$((user1 - user0))" -v hz="$hz" 'BEGIN { print t / hz }')" '
        function ms(v) {
            if (v ~ /us$/) return v / 1000
            if (v ~ /ms$/) return v + 0
            if (v ~ /m$/) return v * 60000
            if (v ~ /s$/) return v * 1000
            return v + 0
        }
        /^Requests\/sec:/ { rps = $2 }
        / requests in / { requests = $1 }
        $1 == "50%" { p50 = ms($2) }
        $1 == "99%" { p99 = ms($2) }
        /Socket errors:/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
        /Non-2xx or 3xx responses:/ { notOk = $5 }
        /^Status: non-5xx/ { notOk = $3; status = 1 }
        END {
            if (rps == "") { print "wrk gave no figures for " scenario " " server > "/dev/stderr"; exit 1 }
            printf "%s\t%s\t%d\t%d\t%.1f\t%.3f\t%.3f\t%d\t%d\t%.2f\t%.2f\n",
                scenario, server, conns, rep, rps, p50, p99, errors + 0, notOk + 0,
                (requests > 0 ? cpuSeconds * 1e6 / requests : 0),
                (requests > 0 ? userSeconds * 1e6 / requests : 0)
        }' "$log" >>"$raw"
    tail -n1 "$raw" | awk -F'\t' '{printf "  %-13s %-8s c=%-5s rep %s: %10.0f req/s  p50 %8.3f ms  p99 %8.3f ms  errors %s  not ok %s  cpu %s us/req (user %s)\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11}'
}

echo "== machine: $(nproc) cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), kernel $(uname -r)"
echo "== runs of ${duration} s, ${reps} repetitions, wrk -t$cores"

# The body the peers serve is the service's own, counters at zero.
startService
servicePid=$started
body=$(curl -sf "http://127.0.0.1:$servicePort/metrics")$'\n'
printf '%s' "$body" >"$work/body"
startNginx
nginxPid=$started
startCeiling ceiling "$ceilingPort"
ceilingPid=$started
startNode "$nodeClusterPort" "$cores"
nodeClusterPid=$started
startNode "$nodePort" 1
nodePid=$started
for port in "$nginxPort" "$ceilingPort" "$nodeClusterPort" "$nodePort"; do
    cmp -s "$work/body" <(curl -sf "http://127.0.0.1:$port/metrics") ||
        fail "the peer on port $port does not serve the service's body"
done

if step keepalive; then
    echo "== /metrics, keep-alive, wrk's request (metrics) and Prometheus's (scrape)"
    for conns in $metricsConns; do
        for rep in $(seq "$reps"); do
            for scenario in metrics scrape; do
                measure "$scenario" vantrel "$servicePort" /metrics "$conns" "$rep"
                measure "$scenario" nginx "$nginxPort" /metrics "$conns" "$rep"
                measure "$scenario" ceiling "$ceilingPort" /metrics "$conns" "$rep"
                measure "$scenario" node-2p "$nodeClusterPort" /metrics "$conns" "$rep"
                measure "$scenario" node-1p "$nodePort" /metrics "$conns" "$rep"
            done
        done
    done
fi

if step close; then
    echo "== /metrics, a new connection per request"
    for rep in $(seq "$reps"); do
        measure close vantrel "$servicePort" /metrics 64 "$rep" -H "Connection: close"
        measure close nginx "$nginxPort" /metrics 64 "$rep" -H "Connection: close"
    done
fi
stop_pid "$ceilingPid"

if step hello; then
    echo "== /Hello, keep-alive, curl's request"
    for conns in $helloConns; do
        for rep in $(seq "$reps"); do
            measure hello vantrel "$servicePort" /Hello "$conns" "$rep"
            measure hello node-2p "$nodeClusterPort" /Hello "$conns" "$rep"
            measure hello node-1p "$nodePort" /Hello "$conns" "$rep"
        done
    done
fi
for pid in "$servicePid" "$nginxPid" "$nodeClusterPid" "$nodePid"; do stop_pid "$pid"; done

# Each server on one core, wrk on the others: the CPU each spends per
# request, without two of its own threads taking turns on a core. The
# service finds its one CPU in its affinity mask.
if [ "$cores" -ge 2 ] && step pinned; then
    echo "== /metrics, keep-alive, each server pinned to core $((cores - 1)), wrk to the others; wrk's request (pinned) and Prometheus's (pinned-scrape)"
    pin=(taskset -c "$((cores - 1))")
    peerThreads=1
    wrkPin=(taskset -c "0-$((cores - 2))")
    wrkThreads=$((cores - 1))
    startService
    servicePid=$started
    echo "  the pinned service runs $(awk '/^Threads:/ {print $2}' "/proc/$servicePid/status") thread(s)"
    startNginx
    nginxPid=$started
    startCeiling ceiling "$ceilingPort"
    ceilingPid=$started
    startCeiling ceiling_uring "$uringPort"
    uringPid=$started
    for rep in $(seq "$pinnedReps"); do
        for scenario in pinned pinned-scrape; do
            measure "$scenario" vantrel "$servicePort" /metrics 64 "$rep"
            measure "$scenario" nginx "$nginxPort" /metrics 64 "$rep"
            measure "$scenario" ceiling "$ceilingPort" /metrics 64 "$rep"
            measure "$scenario" uring "$uringPort" /metrics 64 "$rep"
        done
    done
    for pid in "$servicePid" "$nginxPid" "$ceilingPid" "$uringPid"; do stop_pid "$pid"; done
    pin=()
    peerThreads=$cores
    wrkPin=()
    wrkThreads=$cores
fi

# Memory: a fresh server, one request, then `idle` connections that each had
# one answered request and stay open, well inside the 60 s idle time-out.
memory="$out/memory.tsv"
printf 'server\tconnections\trss_before_kib\trss_idle_kib\tbytes_per_connection\testablished\n' >"$memory"
step memory && echo "== memory, $idle idle keep-alive connections"
for server in vantrel nginx; do
    step memory || break
    if [ "$server" = vantrel ]; then
        startService
        port=$servicePort
    else
        startNginx
        port=$nginxPort
    fi
    pid=$started
    before=$(rss_kib "$pid")
    start_idle_clients "$port" "$idle" 40 "$server"
    # Every connection has had its answer: the server has nothing left to do.
    after=$(rss_kib "$pid")
    established=$(ss -Htn state established "sport = :$port" | wc -l)
    stop_pid "$idle_client"
    stop_pid "$pid"
    printf '%s\t%d\t%d\t%d\t%d\t%d\n' "$server" "$idle" "$before" "$after" \
        $(((after - before) * 1024 / idle)) "$established" >>"$memory"
    tail -n1 "$memory" | awk -F'\t' '{printf "  %-8s RSS %d KiB -> %d KiB: %d bytes per connection (%d established)\n", $1, $3, $4, $5, $6}'
done

# Medians per scenario, server and connection count.
summary="$out/summary.tsv"
awk -F'\t' 'NR > 1 {
        key = $1 "\t" $2 "\t" $3
        if (!(key in n)) order[++keys] = key
        n[key]++; rps[key, n[key]] = $5; p50[key, n[key]] = $6; p99[key, n[key]] = $7; cpu[key, n[key]] = $10; user[key, n[key]] = $11
        errors[key] += $8; notOk[key] += $9
    }
    function median(a, key, count,    i, j, t, v) {
        for (i = 1; i <= count; i++) v[i] = a[key, i]
        for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
        return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
    }
    END {
        print "scenario\tserver\tconnections\truns\treq_per_s\tp50_ms\tp99_ms\terrors\tnot_ok\tcpu_us_per_req\tuser_us_per_req"
        for (k = 1; k <= keys; k++) {
            key = order[k]
            printf "%s\t%d\t%.1f\t%.3f\t%.3f\t%d\t%d\t%.2f\t%.2f\n", key, n[key], median(rps, key, n[key]),
                median(p50, key, n[key]), median(p99, key, n[key]), errors[key], notOk[key],
                median(cpu, key, n[key]), median(user, key, n[key])
        }
    }' "$raw" >"$summary"

echo
echo "== Medians of ${reps} x ${duration} s (errors and not-ok summed over the runs; not ok is non-2xx, or 5xx-less for /Hello: non-5xx; cpu us: the server's CPU time per request, user us: the part of it spent outside the kernel)"
awk -F'\t' '
    NR == FNR { if (FNR > 1) { rps[$1, $2, $3] = $5; cpu[$1, $2, $3] = $10 }; next }
    FNR == 1 {
        printf "%-13s %-8s %6s %12s %10s %10s %7s %7s %8s %8s  %s\n", "scenario", "server", "conns", "req/s", "p50 ms", "p99 ms", "errors", "not ok", "cpu us", "user us", "ratio"
        next
    }
    {
        ratio = ""
        if ($2 == "vantrel" && $1 == "hello") ratio = sprintf("%.3f of ideal %d req/s", $5 / ($3 / 0.05), $3 / 0.05)
        if ($2 != "vantrel" && rps[$1, "vantrel", $3] > 0) ratio = sprintf("vantrel/%s = %.3f (cpu per request %.3f)", $2, rps[$1, "vantrel", $3] / $5, ($10 > 0 ? cpu[$1, "vantrel", $3] / $10 : 0))
        printf "%-13s %-8s %6d %12.0f %10.3f %10.3f %7d %7d %8.2f %8.2f  %s\n", $1, $2, $3, $5, $6, $7, $8, $9, $10, $11, ratio
    }' "$summary" "$summary"
echo
# The pause's cost: /Hello against /metrics on as many connections; io_uring
# against epoll in the pinned run; Prometheus's request against wrk's, for
# each server.
awk -F'\t' 'NR > 1 { rps[$1, $2, $3] = $5; cpu[$1, $2, $3] = $10; if ($1 == "hello" && $2 == "vantrel") conns[$3] = 1
        if ($1 == "scrape" || $1 == "pinned-scrape") scraped[$1, $2, $3] = 1 }
    END {
        for (c in conns) if (cpu["metrics", "vantrel", c] > 0)
            printf "vantrel  /Hello over /metrics at %d connections: throughput %.3f, cpu per request %.3f\n", c, rps["hello", "vantrel", c] / rps["metrics", "vantrel", c], cpu["hello", "vantrel", c] / cpu["metrics", "vantrel", c]
        if (cpu["pinned", "ceiling", 64] > 0)
            printf "pinned   io_uring ceiling over epoll ceiling: throughput %.3f, cpu per request %.3f\n", rps["pinned", "uring", 64] / rps["pinned", "ceiling", 64], cpu["pinned", "uring", 64] / cpu["pinned", "ceiling", 64]
        for (k in scraped) {
            split(k, f, SUBSEP)
            wrks = f[1] == "scrape" ? "metrics" : "pinned"
            if (cpu[wrks, f[2], f[3]] > 0)
                printf "%-13s %-8s Prometheus'"'"'s request over wrk'"'"'s at %d connections: throughput %.3f, cpu per request %.3f\n", f[1], f[2], f[3], rps[k] / rps[wrks, f[2], f[3]], cpu[k] / cpu[wrks, f[2], f[3]]
        }
    }' "$summary" | sort
awk -F'\t' 'NR > 1 { rss[$1] = $5; printf "memory   %-8s %d idle connections: %d bytes of RSS per connection\n", $1, $2, $5 }
    END { if (rss["nginx"] > 0) printf "memory   vantrel/nginx = %.3f\n", rss["vantrel"] / rss["nginx"] }' "$memory"

# The plot: throughput and p99 against connections, one line per server.
if step keepalive; then
    plotData="$out/plot.dat"
    {
        for series in "metrics vantrel" "scrape vantrel" "metrics nginx" "metrics ceiling" "hello vantrel"; do
            set -- $series
            case $1 in
                hello) echo "\"/Hello $2\"" ;;
                scrape) echo "\"/metrics, Prometheus's request, $2\"" ;;
                *) echo "\"/metrics $2\"" ;;
            esac
            awk -F'\t' -v s="$1" -v v="$2" '$1 == s && $2 == v { print $3, $5, $7 }' "$summary"
            printf '\n\n'
        done
        echo '"/Hello ideal"'
        for conns in $helloConns; do echo "$conns $((conns * 20)) 50"; done
    } >"$plotData"
    gnuplot -e "data='$plotData'; output='$out/throughput-p99.png'" bench/plot.gp
    echo "plot: $out/throughput-p99.png"
fi
echo "figures: $raw, $summary, $memory"

step micro || exit 0
echo
echo "== microbenchmarks (CPU ns per operation, median of 3)"
"$build/bench/micro_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/micro.json" --benchmark_out_format=json 2>/dev/null |
    awk '/_median/ { printf "  %-40s %10s ns\n", $1, $4 }' | tee "$out/micro.txt"
