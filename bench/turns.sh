#!/usr/bin/env bash
# How long the service's loop turns run under load, beside the latency wrk
# sees: a build with VANTREL_TURN_STATS counts each turn's work (from the
# end of its wait to the end of its turn) in power-of-two buckets of
# microseconds, and prints them, with the longest turn and the most CPU
# time any turn used (a long turn that used little was preempted), when its
# loops end.
# Each round runs the service fresh, wrk with one thread on /metrics, then
# stops the service gracefully (SIGQUIT) so that its loops print; once with
# wrk's request and once with Prometheus's (bench/requests/prometheus.http).
#
#   BENCH_DURATION  seconds of wrk a round      (10)
#   BENCH_CONNS     wrk's connections           (64)
#   BENCH_ROUNDS    rounds                      (3)
#   BENCH_OUT       where turns.txt goes        (bench/results)
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${BENCH_DURATION:-10}
conns=${BENCH_CONNS:-64}
rounds=${BENCH_ROUNDS:-3}
out=${BENCH_OUT:-bench/results}

source tests/system/helpers.sh
if [ -z "${BENCH_IN_NETNS:-}" ]; then
    bash scripts/install-deps.sh bench
    cmake -S . -B build-turns -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_TURN_STATS=ON \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
    cmake --build build-turns -j"$(nproc)" --target vantrel >/dev/null
fi
bench_setup vantrel

echo "== $(nproc) cores; wrk -t1 -c$conns -d${duration}s on /metrics; $rounds rounds" | tee "$out/turns.txt"
for round in $(seq "$rounds"); do
    for request in wrk scrape; do
        target=(http://127.0.0.1:8085/metrics)
        [ "$request" = wrk ] || target=(-s bench/request.lua "${target[@]}" -- bench/requests/prometheus.http)
        start_server 8085 "$work/vantrel-$round.err" build-turns/vantrel
        wrk -t1 -c"$conns" -d"${duration}s" --latency "${target[@]}" >"$work/wrk.txt"
        latency=$(awk '/^ +(50|99)%/ {sub("%", "", $1); printf "p%s %s ", $1, $2}' "$work/wrk.txt")
        stop_pid "$started" 15 QUIT
        echo "round $round, $request request: wrk $latency" | tee -a "$out/turns.txt"
        grep '^turns of loop' "$work/vantrel-$round.err" | sed 's/^turns of loop [^:]*:/  loop:/' |
            tee -a "$out/turns.txt"
    done
done
