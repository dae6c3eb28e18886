#!/usr/bin/env bash
# Reads per request: how many times the service calls into the kernel to
# read a kept-alive request, by the shape of the request. For each of
# wrk's /metrics (47 bytes), Prometheus's scrape, curl's /Hello and a
# browser's /Hello (bench/requests/), keepalive_client sends N and then 2N
# requests on one connection each while strace records the service's
# recvfrom and read calls; the difference over N is what one request costs
# (the connection's accept and end of stream are left out). Printed per
# request: the socket reads that returned bytes, those that found nothing
# (EAGAIN), the one-byte peeks, and the reads of anything else (the loop's
# eventfd), with the size each read asked for.
#
# Settings (environment):
#   READS_N        requests in the shorter run          (200)
#   BENCH_SERVICE  the service's binary                 (the bench build's)
#   BENCH_OUT      where the figures go                 (bench/results/reads)
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true
cd "$(dirname "$0")/.."

n=${READS_N:-200}
out=${BENCH_OUT:-bench/results/reads}
port=8085 # fixed in the service

source tests/system/helpers.sh
bench_setup vantrel keepalive_client
start_server "$port" "$work/vantrel.out" "${BENCH_SERVICE:-$build/vantrel}"
service=$started

# strace says so once it has attached to every thread.
attached() { grep -q 'attached' "$work/strace.err"; }

# trace REQUEST COUNT: strace's per-thread logs, in $work/trace.*, of the
# service while keepalive_client sends COUNT requests (a path or @FILE).
trace() {
    rm -f "$work"/trace.*
    strace -f -ff -yy -e trace=recvfrom,read -e signal=none -o "$work/trace" -p "$service" 2>"$work/strace.err" &
    local tracer=$!
    started_pids+=("$tracer")
    wait_for --while "$tracer" 30 attached || fail "strace did not attach: $(cat "$work/strace.err")"
    "$build/bench/keepalive_client" "$port" "$1" "$2" 1 || fail "the service did not answer $2 requests"
    stop_pid "$tracer" 30 INT
}

# The calls of strace's logs, one line each: kind and the size asked for.
classify() {
    cat "$work"/trace.* | awk '
        /resumed>/ { next }
        /^recvfrom\(/ {
            if ($0 !~ /<TCP(v6)?:\[/) { print "other-recvfrom"; next }
            split($0, args, ", ")
            if ($0 ~ /MSG_PEEK/) kind = "peek"
            else if ($0 ~ /= -1 EAGAIN/) kind = "empty"
            else if ($0 ~ /= 0$/) kind = "end"
            else if ($0 ~ /= [1-9][0-9]*$/) kind = "data"
            else kind = "cut" # strace stopped within the call
            print kind, args[3]
            next
        }
        /^read\(/ { print "other" }'
}

raw="$out/raw.tsv"
mkdir -p "$out"
printf 'shape\trequest\tbytes\trequests\tdata\tempty\tpeek\tother\tsizes\n' >"$raw"
for shape in wrk:/metrics prometheus:@bench/requests/prometheus.http curl:@bench/requests/curl-hello.http \
    browser:@bench/requests/browser.http; do
    name=${shape%%:*}
    request=${shape#*:}
    # wrk's: "GET PATH HTTP/1.1", its Host line and the empty line, 39 bytes besides the path.
    if [ "${request:0:1}" = @ ]; then bytes=$(wc -c <"${request:1}"); else bytes=$((${#request} + 39)); fi
    for count in "$n" $((2 * n)); do
        trace "$request" "$count"
        classify | awk -v name="$name" -v request="$request" -v bytes="$bytes" -v count="$count" '
            { calls[$1]++; if ($1 == "data" || $1 == "empty") asked[$2]++ }
            END {
                for (s in asked) sizes = sizes (sizes == "" ? "" : ",") s "x" asked[s]
                printf "%s\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%s\n", name, request, bytes, count,
                    calls["data"], calls["empty"], calls["peek"], calls["other"] + calls["other-recvfrom"], sizes
            }' >>"$raw"
    done
done
stop_pid "$service"

echo "== socket reads per kept-alive request, by the request's shape ($n more requests on one connection; strace)"
awk -F'\t' 'NR > 1 {
        if (!($1 in short)) { short[$1] = $0; order[++k] = $1; next }
        split(short[$1], a, "\t")
        d = $4 - a[4]
        printf "%-10s %4d bytes: %.2f reads per request (%.2f with bytes, %.2f found nothing), %.2f peeks, %.2f other reads; sizes asked, longer run: %s\n",
            $1, $3, ($5 + $6 - a[5] - a[6]) / d, ($5 - a[5]) / d, ($6 - a[6]) / d, ($7 - a[7]) / d, ($8 - a[8]) / d, $9
    }' "$raw" | tee "$out/summary.txt"
echo "figures: $raw"
