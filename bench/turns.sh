#!/usr/bin/env bash
# How long the service's loop turns run under load, beside the latency wrk
# sees: a build with VANTREL_TURN_STATS counts each turn's work (from the
# end of its wait to the end of its turn) in power-of-two buckets of
# microseconds, and prints them, with the longest turn and the most CPU
# time any turn used (a long turn that used little was preempted), when its
# loops end.
# Each round runs the service fresh, wrk on /metrics, then stops the
# service gracefully (SIGQUIT) so that its loops print; once with wrk's
# request and once with Prometheus's (bench/requests/prometheus.http).
# Pinned as bench/tail.sh pins, with its settings, so that the turns can be
# read beside its tails: with each run, wrk's p50, p99 and p99.9, and how
# often the kernel took a core from the service's threads (involuntary
# context switches).
#
#   BENCH_DURATION       seconds of wrk a round      (10)
#   BENCH_CONNS          wrk's connections           (64)
#   BENCH_ROUNDS         rounds                      (3)
#   TAIL_SERVER_CPUS     the service's cores; set
#                        empty, nothing is pinned    (the last two)
#   TAIL_CLIENT_CPUS     wrk's cores                 (the two before them)
#   TAIL_CLIENT_THREADS  wrk's threads               (its cores; 1 unpinned)
#   BENCH_OUT            where turns.txt goes        (bench/results)
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${BENCH_DURATION:-10}
conns=${BENCH_CONNS:-64}
rounds=${BENCH_ROUNDS:-3}
out=${BENCH_OUT:-bench/results}
cores=$(nproc)
serverCpus=${TAIL_SERVER_CPUS-$((cores - 2)),$((cores - 1))}
clientCpus=${TAIL_CLIENT_CPUS-$((cores - 4)),$((cores - 3))}

source tests/system/helpers.sh
if [ -z "${BENCH_IN_NETNS:-}" ]; then
    bash scripts/install-deps.sh bench
    cmake -S . -B build-turns -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_TURN_STATS=ON \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
    # Four jobs: the machine is shared.
    cmake --build build-turns -j4 --target vantrel >/dev/null
fi
bench_setup vantrel
serverPin=() clientPin=()
if [ -n "$serverCpus" ]; then
    serverPin=(taskset -c "$serverCpus")
    clientPin=(taskset -c "$clientCpus")
    threads=${TAIL_CLIENT_THREADS:-$(taskset -c "$clientCpus" nproc)}
    where="the service on cores $serverCpus, wrk on $clientCpus"
else
    threads=${TAIL_CLIENT_THREADS:-1}
    where="nothing pinned"
fi
# wrk's --latency stops at p99: its done() hook reads p99.9 from wrk's histogram.
cat >"$work/turns.lua" <<'EOF'
dofile("bench/request.lua")
function done(summary, latency)
  io.write(string.format("wrk p50 %d us, p99 %d us, p99.9 %d us, max %d us, %.0f req/s\n",
    latency:percentile(50), latency:percentile(99), latency:percentile(99.9), latency.max,
    summary.requests / (summary.duration / 1e6)))
end
EOF

# The involuntary context switches of process $1's threads so far.
preempted() { cat /proc/"$1"/task/*/status | awk '/^nonvoluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'; }

echo "== $cores cores, $where; wrk -t$threads -c$conns -d${duration}s on /metrics; $rounds rounds" | tee "$out/turns.txt"
for round in $(seq "$rounds"); do
    for request in wrk scrape; do
        target=(http://127.0.0.1:8085/metrics)
        [ "$request" = wrk ] || target+=(-- bench/requests/prometheus.http)
        start_server 8085 "$work/vantrel-$round.err" "${serverPin[@]}" build-turns/vantrel
        switches=$(preempted "$started")
        "${clientPin[@]}" wrk -t"$threads" -c"$conns" -d"${duration}s" -s "$work/turns.lua" "${target[@]}" >"$work/wrk.txt"
        switches=$(($(preempted "$started") - switches))
        stop_pid "$started" 15 QUIT
        echo "round $round, $request request: $(grep '^wrk p50' "$work/wrk.txt"); service preempted $switches times" |
            tee -a "$out/turns.txt"
        grep '^turns of loop' "$work/vantrel-$round.err" | sed 's/^turns of loop [^:]*:/  loop:/' |
            tee -a "$out/turns.txt"
    done
done
