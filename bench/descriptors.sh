#!/usr/bin/env bash
# Idle and silent clients against newcomers at the descriptor limit: the
# service and nginx (one worker) each run under an open-file limit of
# DESCRIPTORS_LIMIT and a pool of clients larger than that holds
# connections, while scrapes on new connections are timed
# (bench/pool_probe.cpp).
# 1. Idle keep-alive clients, each answered once: per server and pool size,
#    how many of the pool were answered, how many the server closed to make
#    room, and the probes' latencies.
# 2. Silent clients, which connect and send nothing and connect again
#    whenever closed, for DESCRIPTORS_SILENT_SECONDS, the probes spread over
#    that time: per server and round, the closes the pool saw, the probes
#    answered, how many within 250 ms, and their latencies. The servers
#    alternate, DESCRIPTORS_SILENT_ROUNDS times. nginx closes connections
#    that wait for their first request (or idle keep-alive ones) only when
#    its worker_connections run out, never at EMFILE, where it stops
#    accepting for a while: "nginx-wcN" is nginx with worker_connections N,
#    below the limit, beside "nginx" with the template's 12,000, above it.
#
# Settings (environment):
#   DESCRIPTORS_LIMIT          the servers' open-file limit              (256)
#   DESCRIPTORS_POOLS          idle pool sizes, in this order; "" skips  ("400 1000 1500")
#   DESCRIPTORS_PROBES         scrapes on new connections per idle run   (20)
#   DESCRIPTORS_SILENT         silent clients; 0 skips                   (400)
#   DESCRIPTORS_SILENT_SECONDS length of a silent run                    (20)
#   DESCRIPTORS_SILENT_PROBES  scrapes on new connections per silent run (40)
#   DESCRIPTORS_SILENT_ROUNDS  silent runs per server                    (2)
#   DESCRIPTORS_SILENT_SERVERS servers of the silent runs                ("vantrel nginx nginx-wc240")
#   BENCH_SERVICE              the service's binary                      (the bench build's)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${BENCH_OUT:-bench/results}
source tests/system/helpers.sh
bench_setup vantrel pool_probe

limit=${DESCRIPTORS_LIMIT:-256}
pools=${DESCRIPTORS_POOLS-"400 1000 1500"}
probes=${DESCRIPTORS_PROBES:-20}
silent=${DESCRIPTORS_SILENT:-400}
silentSeconds=${DESCRIPTORS_SILENT_SECONDS:-20}
silentProbes=${DESCRIPTORS_SILENT_PROBES:-40}
silentRounds=${DESCRIPTORS_SILENT_ROUNDS:-2}
silentServers=${DESCRIPTORS_SILENT_SERVERS:-"vantrel nginx nginx-wc240"}
servicePort=8085 # fixed in the service
nginxPort=18086

# startServer NAME: a fresh server under the open-file limit (vantrel,
# nginx, or nginx-wcN: nginx with worker_connections N); sets `started` to
# its process id and `port` to its port.
startServer() {
    if [ "$1" = vantrel ]; then
        port=$servicePort
        start_server "$port" "$work/vantrel.out" prlimit --nofile="$limit" "${BENCH_SERVICE:-$build/vantrel}"
        return
    fi
    port=$nginxPort
    write_nginx_conf "$port" 1 ok
    # The worker keeps the limit it is started with.
    sed -i '/worker_rlimit_nofile/d' "$work/nginx/nginx.conf"
    if [[ $1 == nginx-wc* ]]; then
        sed -i "s/worker_connections [0-9]*;/worker_connections ${1#nginx-wc};/" "$work/nginx/nginx.conf"
    fi
    start_server "$port" - prlimit --nofile="$limit" "${nginx_command[@]}"
}

# probeRun SERVER ARGUMENTS...: pool_probe against a fresh SERVER.
probeRun() {
    startServer "$1"
    printf '%-12s ' "$1"
    timeout 300 "$build/bench/pool_probe" "$port" "${@:2}" || fail "pool_probe failed against $1"
    stop_pid "$started"
}

if [ -n "$pools" ]; then
    echo "open-file limit $limit, idle keep-alive pools, $probes probes a run"
    for pool in $pools; do
        for server in vantrel nginx; do probeRun "$server" "$pool" "$probes"; done
    done
fi
if [ "$silent" -gt 0 ]; then
    echo "open-file limit $limit, $silent silent clients for $silentSeconds s, $silentProbes probes a run"
    for round in $(seq "$silentRounds"); do
        for server in $silentServers; do probeRun "$server" "$silent" "$silentProbes" silent "$silentSeconds"; done
    done
fi
