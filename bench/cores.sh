#!/usr/bin/env bash
# The service and nginx on a set number of cores (taskset; the service runs
# one thread per CPU of its mask, nginx as many workers), wrk on other cores
# than theirs, one run after the other:
#
#   hello    /Hello (50 ms pause, then 500) for the service alone, at the
#            connections, server cores and wrk threads of CORES_HELLO: the
#            rate against the ideal (connections / 0.05 s), the rate between
#            the 2nd second and the last but one (read from the service's
#            own counter: without the connections' start), and what the
#            server, wrk and other processes on the server's cores spent
#   scaling  /metrics at CORES_SCALING_CONNS connections, the service and
#            nginx on each core count of CORES_SCALING, with wrk's own
#            request and Prometheus's scrape (bench/requests/prometheus.http):
#            server CPU per request, and its growth from the fewest cores
#   memory   the resident set of the service and of nginx (master and
#            workers), fresh, against the same with CORES_IDLE idle
#            keep-alive connections, per connection
#
# "waited": the time the server's threads were ready to run but waited for
# their cores (the scheduler's run-queue wait, /proc/PID/task/*/schedstat),
# in seconds a second: other work on this machine that took the server's
# cores meanwhile (pinning keeps the server on its cores, not others off
# them). A run where it is large is a run to repeat.
#
# Settings (environment):
#   CORES_STEPS          of "hello scaling memory"                       (all)
#   CORES_DURATION       seconds per wrk run                             (10)
#   CORES_REPS           repetitions of every run                        (3)
#   CORES_HELLO          SERVER_CORES:CONNECTIONS:WRK_THREADS entries
#                        ("2:5000:7 2:10000:1 2:10000:2 2:10000:4 2:10000:7 4:10000:7 8:10000:7")
#   CORES_SCALING        server core counts                              ("1 2 4")
#   CORES_SCALING_CONNS  connections of the scaling step                 (1000)
#   CORES_SCALING_WRK    wrk threads (one core each) of the scaling step (8)
#   CORES_IDLE           idle connections of the memory step             (10000)
#   CORES_MEMORY_CORES   server cores of the memory step                 (2)
#   BENCH_OUT            where the figures go                            (bench/results)
#
# The server takes the last cores of the machine, wrk the first ones; an
# entry that does not leave both theirs is skipped.
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true
cd "$(dirname "$0")/.."

steps=" ${CORES_STEPS:-hello scaling memory} "
duration=${CORES_DURATION:-10}
reps=${CORES_REPS:-3}
helloRuns=${CORES_HELLO:-"2:5000:7 2:10000:1 2:10000:2 2:10000:4 2:10000:7 4:10000:7 8:10000:7"}
scalingCores=${CORES_SCALING:-"1 2 4"}
scalingConns=${CORES_SCALING_CONNS:-1000}
scalingWrk=${CORES_SCALING_WRK:-8}
idle=${CORES_IDLE:-10000}
memoryCores=${CORES_MEMORY_CORES:-2}
out=${BENCH_OUT:-bench/results}
servicePort=8085 # fixed in the service
nginxPort=18086
machineCores=$(nproc)
hz=$(getconf CLK_TCK)

source tests/system/helpers.sh
bench_setup vantrel idle_clients
raw="$out/cores.tsv"
printf 'step\tserver\tserver_cores\tconnections\trequest\twrk_threads\trep\treq_per_s\tsteady_req_per_s\tp50_ms\tp99_ms\terrors\tnot_ok\tserver_cores_busy\tuser_us_per_req\tsystem_us_per_req\tcpu_us_per_req\twrk_cores_busy\twaited_cores\tlisten_overflows\n' >"$raw"

step() { [[ $steps == *" $1 "* ]]; }

# The last N cores of the machine, for the server; the first N, for wrk.
lastCores() { echo "$((machineCores - $1))-$((machineCores - 1))"; }
firstCores() { echo "0-$(($1 - 1))"; }

# runQueueWait PID: nanoseconds the threads of process PID and of its
# children have waited, ready, for a core.
runQueueWait() {
    local process
    for process in "$1" $(pgrep -P "$1" || true); do
        cat /proc/"$process"/task/*/schedstat 2>/dev/null || true
    done | awk '{ total += $2 } END { printf "%.0f\n", total }'
}

# The TCP listen queue overflows of this network namespace so far.
listenOverflows() { nstat -asz TcpExtListenOverflows | awk '$1 == "TcpExtListenOverflows" { print $2 }'; }

# The service's count of /Hello requests answered so far.
helloCount() { curl -sf --max-time 2 "http://127.0.0.1:$servicePort/metrics" | awk '$1 == "vantrel_requests_total" { print $2 }'; }

# startServer NAME CORES: a fresh server on CORES (a-b); sets serverPid and
# serverPort.
startServer() {
    local pin=(taskset -c "$2") count=$((${2#*-} - ${2%-*} + 1))
    if [ "$1" = vantrel ]; then
        start_server "$servicePort" "$work/vantrel.out" "${pin[@]}" "$build/vantrel"
        serverPort=$servicePort
        local threads
        threads=$(awk '/^Threads:/ { print $2 }' "/proc/$started/status")
        [ "$threads" = "$count" ] || fail "the service on $count cores runs $threads threads"
    else
        write_nginx_conf "$nginxPort" "$count" "$body"
        start_server "$nginxPort" - "${pin[@]}" "${nginx_command[@]}"
        serverPort=$nginxPort
    fi
    serverPid=$started
}

# One wrk run against the server started last; appends its row to $raw.
#   measure STEP SERVER SERVER_CORES CONNECTIONS REQUEST WRK_THREADS REP PATH
# REQUEST: wrk (its own request) or the name of a file of bench/requests/.
measure() {
    local stepName=$1 server=$2 cores=$3 conns=$4 request=$5 threads=$6 rep=$7 path=$8
    local log="$work/wrk.txt" script=() recorded=()
    # status.lua's count of answers by class costs wrk a call per answer:
    # only /Hello, whose every answer is a 500, takes it.
    if [ "$request" != wrk ]; then
        script=(-s bench/request.lua)
        recorded=(-- "bench/requests/$request.http")
    fi
    [ "$path" != /Hello ] || script=(-s bench/status.lua)
    local waited0 overflows0 waited1 overflows1 user0 system0 user1 system1 wrkTimes
    read -r user0 system0 < <(cpu_ticks "$serverPid")
    waited0=$(runQueueWait "$serverPid")
    overflows0=$(listenOverflows)
    # The steady rate, for /Hello: the service's count between the 2nd
    # second and the last but one.
    local sampler="" series="$work/series"
    : >"$series"
    if [ "$path" = /Hello ] && ((duration >= 4)); then
        (
            sleep 2
            echo "$(date +%s%N) $(helloCount)"
            sleep $((duration - 3))
            echo "$(date +%s%N) $(helloCount)"
        ) >"$series" &
        sampler=$!
    fi
    local TIMEFORMAT='%U %S'
    wrkTimes=$({ time taskset -c "$(firstCores "$threads")" wrk -t"$threads" -c"$conns" -d"${duration}s" \
        --timeout 5s --latency "${script[@]}" "http://127.0.0.1:$serverPort$path" "${recorded[@]}" \
        >"$log" 2>&1 || true; } 2>&1)
    [ -z "$sampler" ] || wait "$sampler" || true
    read -r user1 system1 < <(cpu_ticks "$serverPid")
    waited1=$(runQueueWait "$serverPid")
    overflows1=$(listenOverflows)
    awk -v step="$stepName" -v server="$server" -v cores="$cores" -v conns="$conns" -v request="$request" \
        -v threads="$threads" -v rep="$rep" \
        -v user=$((user1 - user0)) -v kernel=$((system1 - system0)) \
        -v waited=$((waited1 - waited0)) -v hz="$hz" -v duration="$duration" -v wrkTimes="$wrkTimes" \
        -v overflows=$((overflows1 - overflows0)) -v series="$(tr '\n' ' ' <"$series")" '
        function ms(v) {
            if (v ~ /us$/) return v / 1000
            if (v ~ /ms$/) return v + 0
            if (v ~ /s$/) return v * 1000
            return v + 0
        }
        /^Requests\/sec:/ { rps = $2 }
        / requests in / { requests = $1; seconds = $4 + 0 }
        $1 == "50%" { p50 = ms($2) }
        $1 == "99%" { p99 = ms($2) }
        /Socket errors:/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
        /Non-2xx or 3xx responses:/ { notOk = $5 }
        /^Status: non-5xx/ { notOk = $3 }
        END {
            if (rps == "") { print "wrk gave no figures for " step " " server > "/dev/stderr"; exit 1 }
            split(wrkTimes, w, " ")
            split(series, s, " ")
            steady = s[4] != "" ? (s[4] - s[2]) / ((s[3] - s[1]) / 1e9) : 0
            printf "%s\t%s\t%d\t%d\t%s\t%d\t%d\t%.1f\t%.1f\t%.3f\t%.3f\t%d\t%d\t%.3f\t%.2f\t%.2f\t%.2f\t%.3f\t%.3f\t%d\n",
                step, server, cores, conns, request, threads, rep, rps, steady, p50, p99, errors + 0, notOk + 0,
                (user + kernel) / hz / seconds, user / hz * 1e6 / requests, kernel / hz * 1e6 / requests,
                (user + kernel) / hz * 1e6 / requests, (w[1] + w[2]) / seconds,
                waited / 1e9 / seconds, overflows
        }' "$log" >>"$raw"
    tail -n1 "$raw" | awk -F'\t' '{
        printf "  %-7s %d cores c=%-5d %-10s wrk -t%-2d rep %d: %9.0f req/s (steady %9.0f)  p50 %7.2f ms  p99 %7.2f ms  errors %d  not ok %d  server %.2f cores, %.2f us/req (user %.2f)  wrk %.2f cores  waited %.3f  overflows %d\n",
            $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $17, $15, $18, $19, $20 }'
}

echo "== machine: $machineCores cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), kernel $(uname -r)"
echo "== runs of ${duration} s, ${reps} repetitions; the server on the last cores, wrk on the first"

# The body nginx serves is the service's own, counters at zero.
startServer vantrel "$(lastCores 1)"
body=$(curl -sf "http://127.0.0.1:$servicePort/metrics")$'\n'
stop_pid "$serverPid"

if step hello; then
    echo "== /Hello, keep-alive, curl's request; ideal: connections / 0.05 s"
    for entry in $helloRuns; do
        IFS=: read -r cores conns threads <<<"$entry"
        if ((cores + threads > machineCores)); then
            echo "  skipped $entry: $cores server cores and $threads wrk cores exceed $machineCores"
            continue
        fi
        startServer vantrel "$(lastCores "$cores")"
        for rep in $(seq "$reps"); do
            measure hello vantrel "$cores" "$conns" curl-hello "$threads" "$rep" /Hello
        done
        stop_pid "$serverPid"
    done
fi

if step scaling; then
    echo "== /metrics at $scalingConns connections, wrk -t$scalingWrk on cores $(firstCores "$scalingWrk"): wrk's request and Prometheus's"
    for cores in $scalingCores; do
        if ((cores + scalingWrk > machineCores)); then
            echo "  skipped $cores cores: with $scalingWrk wrk cores they exceed $machineCores"
            continue
        fi
        for server in vantrel nginx; do
            startServer "$server" "$(lastCores "$cores")"
            for rep in $(seq "$reps"); do
                for request in wrk prometheus; do
                    measure scaling "$server" "$cores" "$scalingConns" "$request" "$scalingWrk" "$rep" /metrics
                done
            done
            stop_pid "$serverPid"
        done
    done
fi

memory="$out/cores-memory.tsv"
printf 'server\tserver_cores\tconnections\trep\trss_before_kib\trss_idle_kib\tbytes_per_connection\testablished\n' >"$memory"
if step memory; then
    echo "== memory: $idle idle keep-alive connections, each server on $memoryCores cores"
    for rep in $(seq "$reps"); do
        for server in vantrel nginx; do
            startServer "$server" "$(lastCores "$memoryCores")"
            # Every serving thread or worker has set itself up.
            for _ in $(seq $((memoryCores * 4))); do curl -sf -o /dev/null "http://127.0.0.1:$serverPort/metrics"; done
            before=$(rss_kib "$serverPid")
            start_idle_clients "$serverPort" "$idle" 40 "$server"
            after=$(rss_kib "$serverPid")
            established=$(ss -Htn state established "sport = :$serverPort" | wc -l)
            stop_pid "$idle_client"
            stop_pid "$serverPid"
            printf '%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n' "$server" "$memoryCores" "$idle" "$rep" "$before" "$after" \
                $(((after - before) * 1024 / idle)) "$established" >>"$memory"
            tail -n1 "$memory" | awk -F'\t' '{printf "  %-8s rep %d: RSS %d KiB -> %d KiB: %d bytes per connection (%d established)\n", $1, $4, $5, $6, $7, $8}'
        done
    done
fi

echo
echo "== Medians of $reps runs (errors and not ok summed); cpu us: server CPU per request; cores: CPU seconds a second"
awk -F'\t' '
    function median(list,    v, n, i, j, t) {
        n = split(list, v, " ")
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    NR > 1 {
        key = $1 SUBSEP $2 SUBSEP $3 SUBSEP $4 SUBSEP $5 SUBSEP $6
        if (!(key in runs)) order[++keys] = key
        runs[key]++
        for (f = 8; f <= 20; f++) col[key, f] = col[key, f] " " $f
        errors[key] += $12; notOk[key] += $13
    }
    END {
        printf "%-7s %-7s %5s %6s %-10s %4s %10s %10s %8s %8s %6s %6s %7s %8s %8s %6s %6s  %s\n", "step", "server", "cores", "conns",
            "request", "wrk", "req/s", "steady", "p50 ms", "p99 ms", "errors", "not ok", "server", "cpu us", "user us", "wrk", "waited", "note"
        for (k = 1; k <= keys; k++) {
            key = order[k]
            split(key, id, SUBSEP)
            rps = median(col[key, 8]); cpu = median(col[key, 17])
            note = ""
            if (id[1] == "hello") note = sprintf("%.3f of ideal %d", rps / (id[4] / 0.05), id[4] / 0.05)
            if (id[1] == "scaling") {
                base = id[2] SUBSEP id[5]
                if (!(base in first)) { first[base] = cpu; firstCores[base] = id[3] }
                note = sprintf("cpu per request x%.3f of %d core(s)", cpu / first[base], firstCores[base])
                cpuOf[id[2], id[3], id[5]] = cpu
                if (id[2] == "nginx" && cpuOf["vantrel", id[3], id[5]] > 0)
                    note = note sprintf("; vantrel/nginx cpu per request %.3f", cpuOf["vantrel", id[3], id[5]] / cpu)
            }
            printf "%-7s %-7s %5d %6d %-10s %4d %10.0f %10.0f %8.2f %8.2f %6d %6d %7.2f %8.2f %8.2f %6.2f %6.3f  %s\n", id[1], id[2], id[3], id[4],
                id[5], id[6], rps, median(col[key, 9]), median(col[key, 10]), median(col[key, 11]), errors[key], notOk[key],
                median(col[key, 14]), cpu, median(col[key, 15]), median(col[key, 18]), median(col[key, 19]), note
        }
    }' "$raw"
awk -F'\t' '
    NR > 1 { bytes[$1] = bytes[$1] " " $7 }
    function median(list,    v, n, i, j, t) {
        n = split(list, v, " ")
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END {
        if (!("vantrel" in bytes)) exit
        printf "memory  vantrel %d bytes per idle connection, nginx %d: vantrel/nginx = %.3f (runs: vantrel%s; nginx%s)\n",
            median(bytes["vantrel"]), median(bytes["nginx"]), median(bytes["vantrel"]) / median(bytes["nginx"]), bytes["vantrel"], bytes["nginx"]
    }' "$memory"
echo "figures: $raw, $memory"
