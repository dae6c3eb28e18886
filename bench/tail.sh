#!/usr/bin/env bash
# The tail of /metrics at 64 connections: wrk with one thread against the
# service, nginx and h2o (each TAIL_PEER_WORKERS workers or threads; the
# service one thread per core), nothing pinned, so that all share the
# machine's cores as a benchmarker's run would. The servers alternate in
# each of TAIL_ROUNDS rounds, each with wrk's own request and with
# Prometheus's scrape (bench/requests/prometheus.http); printed: every run's
# throughput, p50 and p99, and, for each request, the medians of the
# rounds' p99 ratios. h2o is left out where it is not installed.
#
# Settings (environment):
#   TAIL_ROUNDS        rounds                                  (5)
#   TAIL_SECONDS       seconds per wrk run                     (10)
#   TAIL_CONNECTIONS   wrk's connections                       (64)
#   TAIL_PEER_WORKERS  nginx's workers and h2o's threads       (1)
#   BENCH_SERVICE      the service's binary                    (the bench build's)
#   BENCH_OUT          where the figures go                    (bench/results/tail)
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true
cd "$(dirname "$0")/.."

rounds=${TAIL_ROUNDS:-5}
seconds=${TAIL_SECONDS:-10}
connections=${TAIL_CONNECTIONS:-64}
peerWorkers=${TAIL_PEER_WORKERS:-1}
out=${BENCH_OUT:-bench/results/tail}
declare -A port=([vantrel]=8085 [nginx]=18091 [h2o]=18092) # the service's port is fixed

source tests/system/helpers.sh
bench_setup vantrel
raw="$out/raw.tsv"
printf 'server\trequest\tround\treq_s\tp50_ms\tp99_ms\n' >"$raw"

start_server "${port[vantrel]}" "$work/vantrel.out" "${BENCH_SERVICE:-$build/vantrel}"
servers=(vantrel nginx)
body=$(curl -sf "http://127.0.0.1:${port[vantrel]}/metrics")$'\n'
write_nginx_conf "${port[nginx]}" "$peerWorkers" "$body"
start_server "${port[nginx]}" - "${nginx_command[@]}"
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
    start_server "${port[h2o]}" "$work/h2o/out.log" h2o -c "$work/h2o/h2o.conf"
    servers+=(h2o)
else
    echo "h2o is not installed: the service and nginx only"
fi
echo "== $rounds rounds of wrk -t1 -c$connections -d${seconds}s /metrics, wrk's request and Prometheus's: ${servers[*]}"
# The wrk options and arguments of each request.
declare -A script=([wrk]="" [scrape]="-s bench/request.lua") recorded=([wrk]="" [scrape]="bench/requests/prometheus.http")

for round in $(seq "$rounds"); do
    for request in wrk scrape; do
        for server in "${servers[@]}"; do
            # shellcheck disable=SC2086 # the options are words, or none
            wrk -t1 -c"$connections" -d"${seconds}s" --timeout 5s --latency ${script[$request]} \
                "http://127.0.0.1:${port[$server]}/metrics" ${recorded[$request]:+-- ${recorded[$request]}} \
                >"$work/wrk.txt" 2>&1 || true
            awk -v server="$server" -v request="$request" -v round="$round" '
            function ms(v) {
                if (v ~ /us$/) return v / 1000
                if (v ~ /ms$/) return v + 0
                return v * 1000
            }
            /^Requests\/sec:/ { rps = $2 }
            $1 == "50%" { p50 = ms($2) }
            $1 == "99%" { p99 = ms($2) }
            END {
                if (rps == "") { print "wrk gave no figures for " server > "/dev/stderr"; exit 1 }
                printf "%s\t%s\t%s\t%.0f\t%.3f\t%.3f\n", server, request, round, rps, p50, p99
            }' "$work/wrk.txt" >>"$raw"
        done
    done
done

echo
column -t "$raw"
echo
awk -F'\t' -f bench/median.awk -f <(echo '
    NR > 1 { p99[$1, $2, $3] = $6; p50[$1, $2, $3] = $5; seen[$1] = 1; if ($3 > rounds) rounds = $3 }
    END {
        printf "%-8s %-7s %10s %10s\n", "server", "request", "p50 ms", "p99 ms"
        for (q = 1; q <= 2; q++) {
            request = q == 1 ? "wrk" : "scrape"
            for (s in seen) {
                for (i = 1; i <= rounds; i++) { a[i] = p50[s, request, i]; b[i] = p99[s, request, i] }
                printf "%-8s %-7s %10.3f %10.3f   (medians of the rounds)\n", s, request, median(a, rounds), median(b, rounds)
            }
            for (s in seen) {
                if (s == "vantrel") continue
                for (i = 1; i <= rounds; i++) r[i] = p99["vantrel", request, i] / p99[s, request, i]
                lo = hi = r[1]
                for (i = 2; i <= rounds; i++) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
                printf "vantrel/%s p99, %s request, median of the rounds'"'"' ratios: %.2f (range %.2f-%.2f)\n", s, request, median(r, rounds), lo, hi
            }
        }
    }') "$raw" | tee "$out/summary.txt"
