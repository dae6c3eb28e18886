#!/usr/bin/env bash
# Large request-targets, the service beside nginx (bench/nginx_redirect.conf,
# one worker, header buffers that hold a 2 MiB request line), both pinned
# to the last core and the client to the others.
#
# 1. Server CPU per request on one keep-alive connection, for a 301 (an
#    unclean target "/a/a/…/a/.", whose Location echoes its clean form) and
#    a 404 of the same size ("/a/a/…/a/b"), at each size; the median of the
#    rounds, in which the servers alternate, and the ratios.
# 2. A reset storm: CLIENTS connections, AT_ONCE at a time, each sending an
#    unclean target of STORM_BYTES and resetting 5-30 ms later; the server's
#    CPU from the first client until it is idle again, and the latency of a
#    "GET /Hello" on a new connection every 100 ms, during the storm and for
#    2 s after. The service's /Hello pauses 50 ms by design; nginx answers
#    at once.
#
# Settings (environment):
#   BENCH_REDIRECT_SIZES   target sizes in bytes        ("65536 262144 1048576")
#   BENCH_REDIRECT_BYTES   bytes of targets per run     (33554432: 512 at 64 KiB)
#   BENCH_REDIRECT_ROUNDS  rounds                       (5)
#   BENCH_STORM_CLIENTS    clients of the storm         (10000; 0 skips it)
#   BENCH_STORM_AT_ONCE    of them at a time            (200)
#   BENCH_STORM_BYTES      each one's target            (65536)
#   BENCH_OUT              where the figures go         (bench/results/redirect)
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true
cd "$(dirname "$0")/.."

sizes=${BENCH_REDIRECT_SIZES:-"65536 262144 1048576"}
runBytes=${BENCH_REDIRECT_BYTES:-33554432}
rounds=${BENCH_REDIRECT_ROUNDS:-5}
stormClients=${BENCH_STORM_CLIENTS:-10000}
stormAtOnce=${BENCH_STORM_AT_ONCE:-200}
stormBytes=${BENCH_STORM_BYTES:-65536}
out=${BENCH_OUT:-bench/results/redirect}
declare -A port=([vantrel]=8085 [nginx]=18087) pid # the service's port is fixed

source tests/system/helpers.sh
bench_setup vantrel redirect_client
split_cores
raw="$out/raw.tsv"
printf 'server\tkind\tbytes\tround\trequests\tcpu_ns\n' >"$raw"

# CPU time in nanoseconds of a process (all its threads) and its children
# (nginx's worker), from the scheduler's own accounting.
cpuNs() {
    local process
    for process in "$1" $(pgrep -P "$1" || true); do
        cat /proc/"$process"/task/*/schedstat 2>/dev/null || true
    done | awk '{ total += $1 } END { printf "%.0f\n", total }'
}

# serial SERVER KIND BYTES ROUND: one run of requests on one connection.
serial() {
    local server=$1 kind=$2 bytes=$3 round=$4 count before after expect
    count=$((runBytes / bytes))
    [ "$count" -ge 8 ] || count=8
    expect=404
    [ "$kind" = unclean ] && expect=301
    before=$(cpuNs "${pid[$server]}")
    taskset -c "$clientCpus" "$build/bench/redirect_client" "${port[$server]}" serial \
        "$kind" "$bytes" "$count" >"$work/serial.txt"
    after=$(cpuNs "${pid[$server]}")
    grep -q "^status=$expect " "$work/serial.txt" ||
        fail "$server answered a $kind target of $bytes bytes with: $(cat "$work/serial.txt")"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$kind" "$bytes" "$round" "$count" \
        $((after - before)) >>"$raw"
}

echo "== servers on core $serverCpu, the client on $clientCpus; $rounds rounds"

start_server "${port[vantrel]}" "$work/vantrel.out" taskset -c "$serverCpu" "$build/vantrel"
pid[vantrel]=$started
write_nginx_conf "${port[nginx]}" 1 "" bench/nginx_redirect.conf
start_server "${port[nginx]}" - taskset -c "$serverCpu" "${nginx_command[@]}"
pid[nginx]=$started

for round in $(seq "$rounds"); do
    for bytes in $sizes; do
        for server in vantrel nginx; do
            for kind in unclean notfound; do serial "$server" "$kind" "$bytes" "$round"; done
        done
    done
done

echo "== server CPU per request on one keep-alive connection, ms (median of $rounds rounds)"
awk -F'\t' -v sizes="$sizes" 'NR > 1 {
        key = $1 "\t" $2 "\t" $3
        ms[key, ++n[key]] = $6 / $5 / 1e6
    }
    function median(key,    i, j, t, count) {
        count = n[key]
        for (i = 1; i <= count; i++) v[i] = ms[key, i]
        for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++)
            if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
        return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
    }
    END {
        printf "%10s %12s %12s %12s %12s %14s %14s\n", "target", "vantrel 301", "vantrel 404",
            "nginx 301", "nginx 404", "301/404 (vt)", "301 vt/nginx"
        count = split(sizes, order, " ")
        for (i = 1; i <= count; i++) {
            b = order[i]
            v301 = median("vantrel\tunclean\t" b); v404 = median("vantrel\tnotfound\t" b)
            n301 = median("nginx\tunclean\t" b); n404 = median("nginx\tnotfound\t" b)
            printf "%7d KiB %12.3f %12.3f %12.3f %12.3f %14.2f %14.2f\n", b / 1024, v301, v404,
                n301, n404, v301 / v404, v301 / n301
        }
    }' "$raw" | tee "$out/per_request.txt"

# The CPU a server spends on a storm: from its first client until its
# CPU time has stopped moving (a tenth of a second without a millisecond
# more), 30 s at most.
storm() {
    local server=$1 before after last now
    before=$(cpuNs "${pid[$server]}")
    taskset -c "$clientCpus" "$build/bench/redirect_client" "${port[$server]}" storm \
        "$stormClients" "$stormAtOnce" "$stormBytes" >"$work/storm.txt"
    last=$(cpuNs "${pid[$server]}")
    for _ in $(seq 300); do
        sleep 0.1
        now=$(cpuNs "${pid[$server]}")
        [ $((now - last)) -lt 1000000 ] && break
        last=$now
    done
    after=$(cpuNs "${pid[$server]}")
    printf '%-8s cpu %7.2f s  %s\n' "$server" "$(awk -v ns=$((after - before)) 'BEGIN { print ns / 1e9 }')" \
        "$(tr '\n' ' ' <"$work/storm.txt")" | tee -a "$out/storm.txt"
}

if [ "$stormClients" -gt 0 ]; then
    echo "== reset storm: $stormClients clients, $stormAtOnce at a time, unclean targets of $stormBytes bytes"
    : >"$out/storm.txt"
    for server in vantrel nginx; do storm "$server"; done
fi
