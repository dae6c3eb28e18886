#!/usr/bin/env bash
# Large request-targets, the service beside nginx (bench/nginx_redirect.conf,
# one worker, header buffers that hold a 1100 KiB request line), both pinned
# to the last core and the client to the others.
#
# 1. Server CPU per request on one keep-alive connection, for a 301 (an
#    unclean target "/a/a/…/a/.", whose Location echoes its clean form) and
#    a 404 of the same size ("/a/a/…/a/b"), at each size; the median of the
#    rounds, in which the servers alternate, and the ratios.
# 1b. Server CPU per byte of a chunked body of one-byte chunks, without
#    and with a chunk extension each, on one keep-alive connection
#    ("POST /metrics": both answer at once and read the body to drop it).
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
#   BENCH_CHUNK_BYTES      one-byte chunks per body     (65536)
#   BENCH_CHUNK_COUNT      bodies per run               (64)
#   BENCH_STORM_CLIENTS    clients of the storm         (10000; 0 skips it)
#   BENCH_STORM_AT_ONCE    of them at a time            (200)
#   BENCH_STORM_BYTES      each one's target            (65536)
#   BENCH_SERVICE          the service's binary         (the bench build's)
#   BENCH_OUT              where the figures go         (bench/results/redirect)
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true
cd "$(dirname "$0")/.."

sizes=${BENCH_REDIRECT_SIZES:-"65536 262144 1048576"}
runBytes=${BENCH_REDIRECT_BYTES:-33554432}
rounds=${BENCH_REDIRECT_ROUNDS:-5}
chunkBytes=${BENCH_CHUNK_BYTES:-65536}
chunkCount=${BENCH_CHUNK_COUNT:-64}
stormClients=${BENCH_STORM_CLIENTS:-10000}
stormAtOnce=${BENCH_STORM_AT_ONCE:-200}
stormBytes=${BENCH_STORM_BYTES:-65536}
out=${BENCH_OUT:-bench/results/redirect}
declare -A port=([vantrel]=8085 [nginx]=18087) pid # the service's port is fixed
# nginx's 404s and bodies come from its second server, without the redirect rule.
nginxPlainPort=18088

source tests/system/helpers.sh
bench_setup vantrel redirect_client
split_cores
raw="$out/raw.tsv"
printf 'server\tkind\tbytes\tround\trequests\tcpu_ns\twire_bytes\n' >"$raw"

# portOf SERVER KIND: where SERVER answers targets of KIND.
portOf() {
    if [ "$1" = nginx ] && [ "$2" != unclean ]; then
        echo "$nginxPlainPort"
    else
        echo "${port[$1]}"
    fi
}

# serial SERVER KIND BYTES ROUND [COUNT]: one run of requests on one connection.
serial() {
    local server=$1 kind=$2 bytes=$3 round=$4 count=${5:-} before after expect
    if [ -z "$count" ]; then
        count=$((runBytes / bytes))
        [ "$count" -ge 8 ] || count=8
    fi
    case $kind in
        unclean) expect=301 ;;
        notfound) expect=404 ;;
        *) expect=200 ;;
    esac
    before=$(cpu_ns "${pid[$server]}")
    taskset -c "$clientCpus" "$build/bench/redirect_client" "$(portOf "$server" "$kind")" serial \
        "$kind" "$bytes" "$count" >"$work/serial.txt"
    after=$(cpu_ns "${pid[$server]}")
    grep -q "^status=$expect " "$work/serial.txt" ||
        fail "$server answered a $kind target of $bytes bytes with: $(cat "$work/serial.txt")"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$kind" "$bytes" "$round" "$count" \
        $((after - before)) "$(sed -n 's/.*wire_bytes=\([0-9]*\).*/\1/p' "$work/serial.txt")" >>"$raw"
}

echo "== servers on core $serverCpu, the client on $clientCpus; $rounds rounds"

start_server "${port[vantrel]}" "$work/vantrel.out" taskset -c "$serverCpu" "${BENCH_SERVICE:-$build/vantrel}"
pid[vantrel]=$started
write_nginx_conf "${port[nginx]}" 1 "" bench/nginx_redirect.conf
sed -i "s/@PLAIN_PORT@/$nginxPlainPort/g" "$work/nginx/nginx.conf"
start_server "${port[nginx]}" - taskset -c "$serverCpu" "${nginx_command[@]}"
pid[nginx]=$started

for round in $(seq "$rounds"); do
    for bytes in $sizes; do
        for server in vantrel nginx; do
            for kind in unclean notfound; do serial "$server" "$kind" "$bytes" "$round"; done
        done
    done
    if [ "$chunkBytes" -gt 0 ]; then
        for server in vantrel nginx; do
            for kind in chunked chunkext; do
                serial "$server" "$kind" "$chunkBytes" "$round" "$chunkCount"
            done
        done
    fi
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

# The median over the rounds of each round's ratio: the two servers ran
# side by side in a round, so a round's ratio leaves out what the machine
# did between rounds.
echo "== vantrel/nginx CPU, the median of the $rounds rounds' ratios"
awk -F'\t' 'NR > 1 {
        perUnit = $2 ~ /^chunk/ ? $6 / $5 / $7 : $6 / $5 / 1e6
        key = $2 "\t" $3
        cost[$1, key, $4] = perUnit
        if (!(key in seen)) { seen[key] = 1; keys[++nkeys] = key }
        if ($4 > rounds) rounds = $4
    }
    function median(values, count,    i, j, t) {
        for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++)
            if (values[j] < values[i]) { t = values[i]; values[i] = values[j]; values[j] = t }
        return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
    }
    END {
        printf "%-9s %9s %12s %12s %14s %8s\n", "kind", "bytes", "vantrel", "nginx", "unit", "ratio"
        for (k = 1; k <= nkeys; k++) {
            key = keys[k]
            split(key, part, "\t")
            for (r = 1; r <= rounds; r++) {
                v[r] = cost["vantrel", key, r]; n[r] = cost["nginx", key, r]
                q[r] = v[r] / n[r]
            }
            unit = part[1] ~ /^chunk/ ? "ns/wire byte" : "ms/request"
            printf "%-9s %9d %12.3f %12.3f %14s %8.2f\n", part[1], part[2], median(v, rounds),
                median(n, rounds), unit, median(q, rounds)
        }
    }' "$raw" | tee "$out/ratios.txt"

# The CPU a server spends on a storm: from its first client until its
# CPU time has stopped moving (a tenth of a second without a millisecond
# more), 30 s at most.
storm() {
    local server=$1 before after last now
    before=$(cpu_ns "${pid[$server]}")
    taskset -c "$clientCpus" "$build/bench/redirect_client" "${port[$server]}" storm \
        "$stormClients" "$stormAtOnce" "$stormBytes" >"$work/storm.txt"
    last=$(cpu_ns "${pid[$server]}")
    for _ in $(seq 300); do
        sleep 0.1
        now=$(cpu_ns "${pid[$server]}")
        [ $((now - last)) -lt 1000000 ] && break
        last=$now
    done
    after=$(cpu_ns "${pid[$server]}")
    printf '%-8s cpu %7.2f s  %s\n' "$server" "$(awk -v ns=$((after - before)) 'BEGIN { print ns / 1e9 }')" \
        "$(tr '\n' ' ' <"$work/storm.txt")" | tee -a "$out/storm.txt"
}

if [ "$stormClients" -gt 0 ]; then
    echo "== reset storm: $stormClients clients, $stormAtOnce at a time, unclean targets of $stormBytes bytes"
    : >"$out/storm.txt"
    for server in vantrel nginx; do storm "$server"; done
fi
