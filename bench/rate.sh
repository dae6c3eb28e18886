#!/usr/bin/env bash
# The service and nginx at moderate, fixed request rates: open-loop load
# from bench/paced_client.cpp (each request due at its time, its latency
# counted from then), each server pinned to the last core, the client to
# the others. The requests: /metrics as wrk asks for it and as Prometheus
# scrapes it (scrape, bench/requests/prometheus.http), /Hello as curl asks
# for it (bench/requests/curl-hello.http). For every server, request and
# rate it prints the server's CPU
# time per answered request, the client's p50 and p99 latency, and the
# system calls the server makes per request, by kind. The CPU time and the
# latency come from runs without tracing; the system calls from a separate,
# shorter run under `perf stat` (its syscall tracepoints) or, where those do
# not count, `strace -c`, both of which slow the server.
#
# Settings (environment):
#   BENCH_RATES               requests a second, in all          ("1000 5000 10000")
#   BENCH_RATE_CONNS          keep-alive connections              (1000)
#   BENCH_RATE_SECONDS        seconds of each measured run        (10)
#   BENCH_RATE_ROUNDS         rounds; within each the servers alternate (3)
#   BENCH_RATE_TRACE_SECONDS  seconds of each traced run          (5)
#   BENCH_RATE_TRACER         perf or strace                      (perf where it counts)
#   BENCH_OUT                 where the figures go                (bench/results/rate)
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true
cd "$(dirname "$0")/.."

rates=${BENCH_RATES:-"1000 5000 10000"}
conns=${BENCH_RATE_CONNS:-1000}
seconds=${BENCH_RATE_SECONDS:-10}
rounds=${BENCH_RATE_ROUNDS:-3}
traceSeconds=${BENCH_RATE_TRACE_SECONDS:-5}
tracer=${BENCH_RATE_TRACER:-}
out=${BENCH_OUT:-bench/results/rate}
declare -A port=([vantrel]=8085 [nginx]=18086) pid # the service's port is fixed
# paced_client's request for each label of the tables.
declare -A request=([/metrics]=/metrics [scrape]=@bench/requests/prometheus.http [/Hello]=@bench/requests/curl-hello.http)

source tests/system/helpers.sh
bench_setup vantrel paced_client
split_cores
raw="$out/raw.tsv"
syscalls="$out/syscalls.tsv"
printf 'server\tpath\trate\tround\tscheduled\tsent\tanswered\terrors\tnon2xx\tachieved\tp50_ms\tp99_ms\tp999_ms\tmax_ms\tcpu_ticks\n' >"$raw"
printf 'server\tpath\trate\ttracer\tanswered\tsyscall\tcalls\n' >"$syscalls"
hz=$(getconf CLK_TCK)

# perf's syscall tracepoints count where tracefs is there and perf may use
# it; otherwise strace, which stops the server at every call.
if [ -z "$tracer" ]; then
    tracer=strace
    if perf stat -x, -e 'syscalls:sys_enter_*' -- cat /dev/null 2>&1 >/dev/null |
        awk -F, '$1 ~ /^[0-9]+$/ { calls += $1 } END { exit !(calls > 0) }'; then
        tracer=perf
    fi
fi

# The process and its children, comma-separated, for the tracers.
family() {
    local list=$1 pid
    for pid in $(pgrep -P "$1" || true); do list="$list,$pid"; done
    echo "$list"
}

# One run of the paced client: CLIENT_LOG SERVER_PORT PATH RATE SECONDS.
# Its exit status is kept in the figures (answered against sent, errors).
pace() {
    taskset -c "$clientCpus" "$build/bench/paced_client" "$2" "$3" "$4" "$conns" "$5" >"$1" 2>&1 || true
    grep -q '^scheduled=' "$1" || fail "the paced client gave no figures: $(cat "$1")"
}

# measure SERVER PATH RATE ROUND: one run without tracing; a row of raw.tsv.
measure() {
    local server=$1 path=$2 rate=$3 round=$4 log before after
    log="$work/client.txt"
    before=$(cpu_ticks "${pid[$server]}" | awk '{print $1 + $2}')
    pace "$log" "${port[$server]}" "${request[$path]}" "$rate" "$seconds"
    after=$(cpu_ticks "${pid[$server]}" | awk '{print $1 + $2}')
    printf '%s\t%s\t%s\t%s' "$server" "$path" "$rate" "$round" >>"$raw"
    for key in scheduled sent answered errors non2xx rate p50_ms p99_ms p999_ms max_ms; do
        printf '\t%s' "$(value_of "$key" "$log")" >>"$raw"
    done
    printf '\t%d\n' $((after - before)) >>"$raw"
    tail -n1 "$raw" | awk -F'\t' -v hz="$hz" '{
        printf "  %-8s %-8s %6d/s round %d: %6d of %6d answered (%d sent, errors %d) %8.1f/s  p50 %8.3f ms  p99 %8.3f ms  p99.9 %8.3f ms  cpu %6.2f us/req\n",
            $1, $2, $3, $4, $7, $5, $6, $8, $10, $11, $12, $13, ($7 > 0 ? $15 / hz * 1e6 / $7 : 0) }'
    sleep 1
}

# Tells the perf stat of trace() to start or stop counting, and waits
# (bounded, should it have failed to start) until it has.
control() {
    # shellcheck disable=SC2016  # the inner shell expands its own arguments
    timeout 60 bash -c 'echo "$1" >"$2" && read -r _ <"$3"' control "$1" "$work/ctl" "$work/ack" ||
        fail "perf stat does not answer"
}

# trace SERVER PATH RATE: a shorter run under the tracer; rows of syscalls.tsv.
trace() {
    local server=$1 path=$2 rate=$3 traced log counts="$work/trace.txt" tracerPid answered
    traced=$(family "${pid[$server]}")
    log="$work/client-traced.txt"
    rm -f "$counts"
    if [ "$tracer" = perf ]; then
        # Counting starts and stops on request, around the client's run.
        rm -f "$work/ctl" "$work/ack"
        mkfifo "$work/ctl" "$work/ack"
        perf stat -x, -o "$counts" -D -1 --control "fifo:$work/ctl,$work/ack" \
            -e 'syscalls:sys_enter_*' -p "$traced" 2>/dev/null &
        tracerPid=$!
        started_pids+=("$tracerPid")
        control enable
        pace "$log" "${port[$server]}" "${request[$path]}" "$rate" "$traceSeconds"
        control disable
    else
        strace -c -f -p "$traced" -o "$counts" 2>/dev/null &
        tracerPid=$!
        started_pids+=("$tracerPid")
        sleep 1 # attached to every thread
        pace "$log" "${port[$server]}" "${request[$path]}" "$rate" "$traceSeconds"
    fi
    # perf takes its time to end: each of its few hundred tracepoints is
    # taken out of the kernel one after the other (15 s here).
    stop_pid "$tracerPid" 120 INT
    answered=$(value_of answered "$log")
    echo "  $server $path ${rate}/s under $tracer: $(cat "$log")"
    if [ "$tracer" = perf ]; then
        awk -F, '$3 ~ /^syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ && $1 > 0 { sub(/^syscalls:sys_enter_/, "", $3); print $3, $1 }' "$counts"
    else
        awk '/^-----/ { table++; next } table == 1 && NF >= 5 { print $NF, $4 }' "$counts"
    fi | while read -r name calls; do
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$path" "$rate" "$tracer" "$answered" "$name" "$calls"
    done >>"$syscalls"
    sleep 1
}

echo "== $conns connections, rates: $rates; $rounds rounds of $seconds s; servers on core $serverCpu, the client on $clientCpus"

start_server "${port[vantrel]}" "$work/vantrel.out" taskset -c "$serverCpu" "$build/vantrel"
pid[vantrel]=$started
echo "  the pinned service runs $(awk '/^Threads:/ {print $2}' "/proc/${pid[vantrel]}/status") thread(s)"

# nginx serves the service's /metrics body, counters at zero, with one worker.
body=$(curl -sf "http://127.0.0.1:${port[vantrel]}/metrics")$'\n'
printf '%s' "$body" >"$work/body"
write_nginx_conf "${port[nginx]}" 1 "$body"
start_server "${port[nginx]}" - taskset -c "$serverCpu" "${nginx_command[@]}"
pid[nginx]=$started
cmp -s "$work/body" <(curl -sf "http://127.0.0.1:${port[nginx]}/metrics") ||
    fail "nginx does not serve the service's body"

for rate in $rates; do
    echo "== $rate requests a second"
    for round in $(seq "$rounds"); do
        measure vantrel /metrics "$rate" "$round"
        measure nginx /metrics "$rate" "$round"
        measure vantrel scrape "$rate" "$round"
        measure nginx scrape "$rate" "$round"
        measure vantrel /Hello "$rate" "$round"
    done
    trace vantrel /metrics "$rate"
    trace nginx /metrics "$rate"
    trace vantrel scrape "$rate"
    trace nginx scrape "$rate"
    trace vantrel /Hello "$rate"
done

# Per server, path and rate: CPU time summed over the rounds over the
# requests answered in them (a clock tick is 10 ms: the sum is finer than
# any one run), medians of the rounds' latencies, and the traced run's
# system calls per request, by kind.
summary="$out/summary.tsv"
awk -F'\t' -v hz="$hz" '
    function kind(name) {
        if (name ~ /^(recvfrom|read|readv|recvmsg|recvmmsg)$/) return "recv"
        if (name ~ /^(sendto|write|writev|sendmsg|sendmmsg)$/) return "send"
        if (name ~ /^epoll_(wait|pwait|pwait2)$/) return "epoll_wait"
        if (name == "epoll_ctl") return "epoll_ctl"
        if (name == "timerfd_settime") return "timerfd"
        if (name ~ /^accept4?$/) return "accept"
        return "other"
    }
    function median(list,    v, count, i, j, t) {
        count = split(list, v, " ")
        for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
        return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
    }
    FNR == 1 { file++; next }
    file == 1 {
        key = $1 "\t" $2 "\t" $3
        if (!(key in runs)) order[++keys] = key
        runs[key]++
        scheduled[key] += $5; sent[key] += $6; answered[key] += $7; errors[key] += $8; ticks[key] += $15
        achieved[key] = achieved[key] " " $10; p50[key] = p50[key] " " $11; p99[key] = p99[key] " " $12
        next
    }
    { key = $1 "\t" $2 "\t" $3; calls[key, kind($6)] += $7; traced[key] = $5; tracer = $4 }
    END {
        printf "server\tpath\trate\truns\tscheduled\tsent\tanswered\terrors\tachieved\tp50_ms\tp99_ms\tcpu_us_per_req\ttracer\ttraced_answered"
        n = split("recv send epoll_wait epoll_ctl timerfd accept other", kinds, " ")
        for (k = 1; k <= n; k++) printf "\t%s_per_req", kinds[k]
        printf "\ttotal_per_req\n"
        for (i = 1; i <= keys; i++) {
            key = order[i]
            printf "%s\t%d\t%d\t%d\t%d\t%d\t%.1f\t%.3f\t%.3f\t%.3f\t%s\t%d", key, runs[key], scheduled[key], sent[key], answered[key], errors[key],
                median(achieved[key]), median(p50[key]), median(p99[key]), (answered[key] > 0 ? ticks[key] / hz * 1e6 / answered[key] : 0), tracer, traced[key]
            total = 0
            for (k = 1; k <= n; k++) {
                perRequest = traced[key] > 0 ? calls[key, kinds[k]] / traced[key] : 0
                total += perRequest
                printf "\t%.3f", perRequest
            }
            printf "\t%.3f\n", total
        }
    }' "$raw" "$syscalls" >"$summary"

echo
echo "== $conns connections, $rounds x $seconds s per row: cpu us is the server's CPU time (user + system, all threads) per answered request,"
echo "   summed over the rounds; p50 and p99 are the medians of the rounds, timed from each request's due time; these runs are not traced."
echo "   System calls per answered request, by kind, come from a separate ${traceSeconds} s run under $tracer, which slows the server."
awk -F'\t' 'NR == 1 {
        printf "%-8s %-8s %6s %9s %6s %9s %9s %8s | %6s %6s %6s %6s %6s %6s %6s %6s\n", "server", "path", "rate", "achieved", "errors", "p50 ms", "p99 ms", "cpu us",
            "recv", "send", "ewait", "ectl", "timerfd", "accept", "other", "total"
        next
    }
    {
        missing = $6 - $7
        printf "%-8s %-8s %6d %9.1f %6d %9.3f %9.3f %8.2f | %6.3f %6.3f %6.3f %6.3f %6.3f %6.3f %6.3f %6.3f", $1, $2, $3, $9, $8, $10, $11, $12,
            $15, $16, $17, $18, $19, $20, $21, $22
        if ($5 != $6 || missing != 0) printf "  (of %d due, %d sent, %d unanswered)", $5, $6, missing
        printf "\n"
    }' "$summary"
echo
awk -F'\t' 'NR == 1 { next }
    { key = $1 "\t" $2 "\t" $3; cpu[key] = $12; total[key] = $22; for (k = 15; k <= 22; k++) calls[key, k] = $k
      if (!($3 in seen)) { seen[$3] = 1; rates[++n] = $3 } }
    END {
        for (i = 1; i <= n; i++) {
            for (q = 1; q <= 2; q++) {
                p = q == 1 ? "/metrics" : "scrape"; v = "vantrel\t" p "\t" rates[i]; g = "nginx\t" p "\t" rates[i]
                if (cpu[g] > 0 && total[g] > 0)
                    printf "%-8s at %6d/s: vantrel/nginx cpu per request %.3f, system calls per request %.3f\n", p, rates[i], cpu[v] / cpu[g], total[v] / total[g]
            }
            v = "vantrel\t/metrics\t" rates[i]; s = "vantrel\tscrape\t" rates[i]
            if (cpu[v] > 0 && total[v] > 0)
                printf "vantrel scrape over /metrics at %6d/s: cpu per request %.3f, system calls per request %.3f, recv per request %+.3f\n", rates[i], cpu[s] / cpu[v], total[s] / total[v], calls[s, 15] - calls[v, 15]
        }
        for (i = 1; i <= n; i++) {
            r = rates[i]; v = "vantrel\t/metrics\t" r; h = "vantrel\t/Hello\t" r
            if (!((h, 22) in calls)) continue
            printf "vantrel /Hello - /metrics at %6d/s, system calls per request:", r
            split("recv send ewait ectl timerfd accept other total", names, " ")
            for (k = 15; k <= 22; k++) printf " %s %+.3f", names[k - 14], calls[h, k] - calls[v, k]
            printf "\n"
        }
    }' "$summary"
echo "figures: $raw, $syscalls, $summary"
