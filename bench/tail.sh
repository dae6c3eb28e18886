#!/usr/bin/env bash
# The tail of /metrics at 64 connections: wrk against the service, nginx
# and h2o, the servers pinned to the same cores (TAIL_SERVER_CPUS; the
# service serves on one thread per CPU of its mask, nginx and h2o run as
# many workers and threads) and wrk to cores of its own. The servers
# alternate in each of TAIL_ROUNDS rounds, each with wrk's own request and
# with Prometheus's scrape (bench/requests/prometheus.http), the first server
# of a round moving on by one each round. Printed: every run's throughput,
# p50, p99, p99.9 and longest latency, and, against each peer, every round's
# p99 and p99.9 ratios and whether the service's were no higher, and the
# server's CPU time over the run (200% is two cores busy: the server, not
# wrk, set the pace) and how often the kernel took a core from its threads
# (involuntary context switches). h2o is left out where it is not installed.
#
# Settings (environment):
#   TAIL_ROUNDS          rounds                                   (5)
#   TAIL_SECONDS         seconds per wrk run                      (10)
#   TAIL_WARMUP          seconds of wrk on each server first      (2)
#   TAIL_CONNECTIONS     wrk's connections                        (64)
#   TAIL_SERVER_CPUS     the servers' cores, taskset's list; set
#                        empty, nothing is pinned                 (the last two)
#   TAIL_CLIENT_CPUS     wrk's cores                              (the two before them)
#   TAIL_CLIENT_THREADS  wrk's threads                            (its cores; 1 unpinned)
#   TAIL_PEER_WORKERS    nginx's workers and h2o's threads        (the servers' cores; 1 unpinned)
#   BENCH_SERVICE        the service's binary                     (the bench build's)
#   BENCH_OUT            where the figures go                     (bench/results/tail)
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true
cd "$(dirname "$0")/.."

cores=$(nproc)
rounds=${TAIL_ROUNDS:-5}
seconds=${TAIL_SECONDS:-10}
warmup=${TAIL_WARMUP:-2}
connections=${TAIL_CONNECTIONS:-64}
serverCpus=${TAIL_SERVER_CPUS-$((cores - 2)),$((cores - 1))}
clientCpus=${TAIL_CLIENT_CPUS-$((cores - 4)),$((cores - 3))}
out=${BENCH_OUT:-bench/results/tail}
declare -A port=([vantrel]=8085 [nginx]=18091 [h2o]=18092) # the service's port is fixed

source tests/system/helpers.sh
bench_setup vantrel
serverPin=() clientPin=()
if [ -n "$serverCpus" ]; then
    serverPin=(taskset -c "$serverCpus")
    clientPin=(taskset -c "$clientCpus")
    peerWorkers=${TAIL_PEER_WORKERS:-$(taskset -c "$serverCpus" nproc)}
    clientThreads=${TAIL_CLIENT_THREADS:-$(taskset -c "$clientCpus" nproc)}
    echo "== servers on cores $serverCpus, wrk ($clientThreads thread(s)) on $clientCpus, of $cores"
else
    peerWorkers=${TAIL_PEER_WORKERS:-1}
    clientThreads=${TAIL_CLIENT_THREADS:-1}
    echo "== nothing pinned: $cores cores shared, wrk with $clientThreads thread(s)"
fi
raw="$out/raw.tsv"
printf 'server\trequest\tround\treq_s\tp50_ms\tp99_ms\tp999_ms\tmax_ms\terrors\tcpu_pct\tpreempted\n' >"$raw"

# wrk's --latency prints no percentile past 99: its done() hook prints the
# figures from wrk's own histogram (in microseconds), on one line.
cat >"$work/tail.lua" <<'EOF'
dofile("bench/request.lua")
function done(summary, latency)
  local e = summary.errors
  io.write(string.format("tail %.0f %d %d %d %d %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), latency:percentile(99.9), latency.max,
    e.connect + e.read + e.write + e.status + e.timeout))
end
EOF

start_server "${port[vantrel]}" "$work/vantrel.out" "${serverPin[@]}" "${BENCH_SERVICE:-$build/vantrel}"
echo "   the service runs $(awk '/^Threads:/ {print $2}' "/proc/$started/status") thread(s)"
declare -A pid=([vantrel]=$started)
servers=(vantrel nginx)
body=$(curl -sf "http://127.0.0.1:${port[vantrel]}/metrics")$'\n'
write_nginx_conf "${port[nginx]}" "$peerWorkers" "$body"
start_server "${port[nginx]}" - "${serverPin[@]}" "${nginx_command[@]}"
pid[nginx]=$started
if command -v h2o >/dev/null; then
    # h2o serves the same body from a file, with the same Content-Type.
    mkdir -p "$work/h2o"
    printf '%s' "$body" >"$work/h2o/metrics"
    cat >"$work/h2o/h2o.conf" <<EOF
user: root
num-threads: $peerWorkers
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
listen:
  host: 127.0.0.1
  port: ${port[h2o]}
file.mime.setdefaulttype: "text/plain; version=0.0.4; charset=utf-8"
hosts:
  default:
    paths:
      /metrics:
        file.file: $work/h2o/metrics
EOF
    start_server "${port[h2o]}" "$work/h2o/out.log" "${serverPin[@]}" h2o -c "$work/h2o/h2o.conf"
    pid[h2o]=$started
    servers+=(h2o)
else
    echo "h2o is not installed: the service and nginx only"
fi
echo "== $rounds rounds of wrk -t$clientThreads -c$connections -d${seconds}s /metrics, wrk's request and Prometheus's: ${servers[*]} ($peerWorkers peer workers)"
# The arguments after wrk's "--" of each request.
declare -A recorded=([wrk]="" [scrape]="bench/requests/prometheus.http")

# The involuntary context switches so far of process $1's threads and its
# children's (nginx's workers).
preempted() {
    local process
    for process in "$1" $(pgrep -P "$1" || true); do cat /proc/"$process"/task/*/status 2>/dev/null || true; done |
        awk '/^nonvoluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}

# runWrk SERVER REQUEST SECONDS: one wrk run, its figures line in
# $work/wrk.txt; the server's CPU time over it, in nanoseconds, in $cpu, and
# how often it was preempted in $switches.
runWrk() {
    cpu=$(cpu_ns "${pid[$1]}")
    switches=$(preempted "${pid[$1]}")
    # shellcheck disable=SC2086 # the arguments are words, or none
    "${clientPin[@]}" wrk -t"$clientThreads" -c"$connections" -d"$3s" --timeout 5s -s "$work/tail.lua" \
        "http://127.0.0.1:${port[$1]}/metrics" ${recorded[$2]:+-- ${recorded[$2]}} >"$work/wrk.txt" 2>&1 || true
    cpu=$(($(cpu_ns "${pid[$1]}") - cpu))
    switches=$(($(preempted "${pid[$1]}") - switches))
}

for server in "${servers[@]}"; do ((warmup == 0)) || runWrk "$server" scrape "$warmup"; done
for round in $(seq "$rounds"); do
    for request in wrk scrape; do
        for i in "${!servers[@]}"; do
            server=${servers[(i + round - 1) % ${#servers[@]}]}
            runWrk "$server" "$request" "$seconds"
            awk -v server="$server" -v request="$request" -v round="$round" -v cpu="$((cpu / seconds / 10000000))" -v switches="$switches" '
            $1 == "tail" { line = sprintf("%s\t%s\t%s\t%s\t%.3f\t%.3f\t%.3f\t%.3f\t%s\t%s\t%s", server, request, round,
                                          $2, $3 / 1000, $4 / 1000, $5 / 1000, $6 / 1000, $7, cpu, switches) }
            END {
                if (line == "") { print "wrk gave no figures for " server > "/dev/stderr"; exit 1 }
                print line
            }' "$work/wrk.txt" >>"$raw"
        done
    done
done

echo
column -t "$raw"
echo
awk -F'\t' -f bench/median.awk -f <(echo '
    NR > 1 { key = $1 SUBSEP $2 SUBSEP $3; p50[key] = $5; p99[key] = $6; p999[key] = $7; seen[$1] = 1
             if ($3 > rounds) rounds = $3 }
    END {
        printf "%-8s %-7s %10s %10s %10s   (medians of the rounds)\n", "server", "request", "p50 ms", "p99 ms", "p99.9 ms"
        for (q = 1; q <= 2; q++) {
            request = q == 1 ? "wrk" : "scrape"
            for (s in seen) {
                for (i = 1; i <= rounds; i++) {
                    a[i] = p50[s, request, i]; b[i] = p99[s, request, i]; c[i] = p999[s, request, i]
                }
                printf "%-8s %-7s %10.3f %10.3f %10.3f\n", s, request, median(a, rounds), median(b, rounds), median(c, rounds)
            }
        }
        for (s in seen) {
            if (s == "vantrel") continue
            print ""
            printf "vantrel/%s, each round: p99 ratio, p99.9 ratio (no higher: yes/no)\n", s
            held = 0
            for (q = 1; q <= 2; q++) {
                request = q == 1 ? "wrk" : "scrape"
                printf "  %-7s", request
                for (i = 1; i <= rounds; i++) {
                    ok = p99["vantrel", request, i] <= p99[s, request, i] && p999["vantrel", request, i] <= p999[s, request, i]
                    held += ok
                    printf "  %.2f %.2f %-3s", p99["vantrel", request, i] / p99[s, request, i],
                        p999["vantrel", request, i] / p999[s, request, i], ok ? "yes" : "no"
                }
                print ""
            }
            printf "  the service'"'"'s p99 and p99.9 no higher than %s'"'"'s in %d of %d runs\n", s, held, 2 * rounds
        }
    }') "$raw" | tee "$out/summary.txt"
