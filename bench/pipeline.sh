#!/usr/bin/env bash
# Deep pipelines beside a newcomer, the service and nginx (one worker, header
# buffers of 4 x 1100 KiB), both pinned to the last core and the client
# (bench/pipeline_client.cpp) to the others. In each round, the servers in
# turn: PIPELINE_CLIENTS connections each write PIPELINE_REQUESTS
# "GET /metrics" at once and read every answer; once each has had its first
# answer, a newcomer sends "GET /Hello" on a fresh connection and its wait
# for the answer's head is timed. The service's /Hello pauses 50 ms by
# design; nginx's answers at once, so the service's wait less 50 ms is the
# one to compare. CPU per pipelined request is the server's user and system
# time over the run, in clock ticks (utime + stime of /proc/PID/stat) and in
# the scheduler's nanoseconds, divided by the answers read.
#
# Settings (environment):
#   PIPELINE_CLIENTS   pipelining connections           (4)
#   PIPELINE_REQUESTS  requests each writes at once     (10000)
#   PIPELINE_ROUNDS    rounds                           (7)
#   BENCH_SERVICE      the service's binary             (the bench build's)
#   BENCH_OUT          where the figures go             (bench/results/pipeline)
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true
cd "$(dirname "$0")/.."

clients=${PIPELINE_CLIENTS:-4}
requests=${PIPELINE_REQUESTS:-10000}
rounds=${PIPELINE_ROUNDS:-7}
out=${BENCH_OUT:-bench/results/pipeline}
declare -A port=([vantrel]=8085 [nginx]=18089) pid # the service's port is fixed

source tests/system/helpers.sh
bench_setup vantrel pipeline_client
split_cores
raw="$out/raw.tsv"
printf 'server\tround\tnewcomer_ms\tanswers\twall_ms\tnewcomer_at_ms\tticks\tcpu_ns\n' >"$raw"

echo "== servers on core $serverCpu, the client on $clientCpus; $rounds rounds of $clients x $requests pipelined requests"

start_server "${port[vantrel]}" "$work/vantrel.out" taskset -c "$serverCpu" "${BENCH_SERVICE:-$build/vantrel}"
pid[vantrel]=$started
body=$(curl -sf "http://127.0.0.1:${port[vantrel]}/metrics")$'\n'
write_nginx_conf "${port[nginx]}" 1 "$body"
# The header buffers of the redirect peer's size, and a /Hello that answers at once.
sed -i -e 's|^    server_tokens off;|&\n    large_client_header_buffers 4 1100k;|' \
    -e 's|^        location = /metrics {|        location = /Hello {\n            return 200 "ok";\n        }\n&|' \
    "$work/nginx/nginx.conf"
start_server "${port[nginx]}" - taskset -c "$serverCpu" "${nginx_command[@]}"
pid[nginx]=$started

# ticks PID: user + system clock ticks of PID and its children.
ticks() { cpu_ticks "$1" | awk '{ print $1 + $2 }'; }

for round in $(seq "$rounds"); do
    for server in vantrel nginx; do
        t0=$(ticks "${pid[$server]}")
        n0=$(cpu_ns "${pid[$server]}")
        timeout 90 taskset -c "$clientCpus" "$build/bench/pipeline_client" "${port[$server]}" "$clients" \
            "$requests" /Hello >"$work/round.txt" || fail "$server, round $round: $(cat "$work/round.txt")"
        t1=$(ticks "${pid[$server]}")
        n1=$(cpu_ns "${pid[$server]}")
        read -r _ waited _ answers _ wall _ at <"$work/round.txt"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$round" "$waited" "$answers" "$wall" "$at" \
            $((t1 - t0)) $((n1 - n0)) >>"$raw"
    done
done

stop_pid "${pid[nginx]}"
stop_pid "${pid[vantrel]}"

echo
column -t "$raw"
echo
# Per server: the newcomer's median and worst wait, CPU per request from the
# ticks summed over the rounds and the median of the rounds' nanoseconds;
# then the medians of the per-round ratios.
awk -v hz="$(getconf CLK_TCK)" -F'\t' -f bench/median.awk -f <(echo '
    NR > 1 {
        n[$1]++
        wait[$1, n[$1]] = $3
        if ($3 > worst[$1]) worst[$1] = $3
        answers[$1] += $4
        ticks[$1] += $7
        ns[$1, n[$1]] = $8 / $4
        rounds = n[$1]
    }
    END {
        printf "%-8s %6s %12s %12s %14s %14s\n", "server", "rounds", "wait p50 ms", "wait max ms", "cpu us/req(t)", "cpu ns/req(s)"
        for (s = 0; s < 2; s++) {
            server = s ? "nginx" : "vantrel"
            for (i = 1; i <= n[server]; i++) { w[i] = wait[server, i]; c[i] = ns[server, i] }
            p50[server] = median(w, n[server]); cpu[server] = median(c, n[server])
            printf "%-8s %6d %12.2f %12.2f %14.3f %14.1f\n", server, n[server], p50[server], worst[server],
                ticks[server] * 1e6 / hz / answers[server], cpu[server]
        }
        for (i = 1; i <= rounds; i++) {
            r[i] = ns["vantrel", i] / ns["nginx", i]
            q[i] = (wait["vantrel", i] - 50) / (wait["nginx", i] > 0.01 ? wait["nginx", i] : 0.01)
        }
        printf "vantrel/nginx cpu per request, median of rounds: %.3f\n", median(r, rounds)
        printf "vantrel newcomer wait less its 50 ms pause: median %.2f ms, max %.2f ms\n", p50["vantrel"] - 50, worst["vantrel"] - 50
        printf "(vantrel wait - 50 ms) / nginx wait, median of rounds: %.2f\n", median(q, rounds)
    }') "$raw" | tee "$out/summary.txt"
