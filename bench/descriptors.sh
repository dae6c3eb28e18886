#!/usr/bin/env bash
# Idle keep-alive clients against newcomers at the descriptor limit: the
# service and nginx (one worker) each run under an open-file limit of
# DESCRIPTORS_LIMIT, a pool of idle keep-alive clients larger than that
# holds connections, and then scrapes on new connections are timed
# (bench/pool_probe.cpp). Prints, per server and pool size, how many of the
# pool were answered, how many the server closed to make room, and the
# probes' latencies.
#
# Settings (environment):
#   DESCRIPTORS_LIMIT  the servers' open-file limit        (256)
#   DESCRIPTORS_POOLS  pool sizes, run in this order        ("400 1000 1500")
#   DESCRIPTORS_PROBES scrapes on new connections per run   (20)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${BENCH_OUT:-bench/results}
source tests/system/helpers.sh
bench_setup vantrel pool_probe

limit=${DESCRIPTORS_LIMIT:-256}
pools=${DESCRIPTORS_POOLS:-"400 1000 1500"}
probes=${DESCRIPTORS_PROBES:-20}
servicePort=8085 # fixed in the service
nginxPort=18086

# startServer NAME: a fresh server under the open-file limit; sets `started`
# to its process id and `port` to its port.
startServer() {
    if [ "$1" = vantrel ]; then
        port=$servicePort
        start_server "$port" "$work/vantrel.out" prlimit --nofile="$limit" "$build/vantrel"
        return
    fi
    port=$nginxPort
    write_nginx_conf "$port" 1 ok
    # The worker keeps the limit it is started with.
    sed -i '/worker_rlimit_nofile/d' "$work/nginx/nginx.conf"
    start_server "$port" - prlimit --nofile="$limit" "${nginx_command[@]}"
}

echo "open-file limit $limit, $probes probes a run"
for pool in $pools; do
    for server in vantrel nginx; do
        startServer "$server"
        printf '%-8s ' "$server"
        "$build/bench/pool_probe" "$port" "$pool" "$probes"
        stop_pid "$started"
    done
done
