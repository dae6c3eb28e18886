#!/usr/bin/env bash
# Memory a client can make a server hold: each attack class of
# bench/memory_attack.cpp against the service and against nginx, each run
# against a fresh server. The server's resident set (nginx: master and
# workers summed) is sampled every 100 ms from before the attack until
# MEMORY_AFTER seconds after its clients have gone. Prints a table of the
# start, the peak and the last reading against the goal: a peak within
# start + 128 MiB (the request budget) + 1 KiB per open connection + 32 MiB,
# and back within 32 MiB of the start once the clients have gone; and
# whether the /Hello requests sent meanwhile, one every 100 ms, were served
# (the service: answered 500 and counted exactly by vantrel_requests_total;
# nginx, which has no /Hello: answered at all). Writes the table to
# $BENCH_OUT/memory-attack.tsv.
#
# Settings (environment):
#   MEMORY_CLASSES  CLASS:CLIENTS pairs, run in this order
#                   ("unclean-1m:300 notfound-1m:300 trickle-1m:400 unclean-60k:2000 header-60k:5000")
#   MEMORY_HOLD     seconds the clients hold their connections  (10)
#   MEMORY_AFTER    seconds after they leave for the last reading (15)
#   MEMORY_SERVERS  which servers                               ("vantrel nginx")
#   BENCH_OUT       where the table goes                        (bench/results)
set -euo pipefail
cd "$(dirname "$0")/.."

classes=${MEMORY_CLASSES:-"unclean-1m:300 notfound-1m:300 trickle-1m:400 unclean-60k:2000 header-60k:5000"}
hold=${MEMORY_HOLD:-10}
after=${MEMORY_AFTER:-15}
servers=${MEMORY_SERVERS:-"vantrel nginx"}
out=${BENCH_OUT:-bench/results}
servicePort=8085 # fixed in the service
nginxPort=18086
budgetKiB=$((128 * 1024))
slackKiB=$((32 * 1024))

source tests/system/helpers.sh
bench_setup vantrel memory_attack
table="$out/memory-attack.tsv"

# startServer NAME: a fresh server; sets `started` to its process id.
startServer() {
    if [ "$1" = vantrel ]; then
        start_server "$servicePort" "$work/vantrel.out" "$build/vantrel"
        return
    fi
    write_nginx_conf "$nginxPort" "$(nproc)" ok
    start_server "$nginxPort" - "${nginx_command[@]}"
}

printf 'server\tclass\tclients\tstart_kib\tpeak_kib\tafter_kib\tbound_kib\tpeak_ok\tafter_ok\thello_sent\thello_ok\trequests_total\tserved\treplies\thello_slowest_ms\n' >"$table"
echo "== memory under attack: hold ${hold} s, last reading ${after} s after the clients leave"
for entry in $classes; do
    class=${entry%%:*}
    clients=${entry##*:}
    for server in $servers; do
        startServer "$server"
        pid=$started
        if [ "$server" = vantrel ]; then
            port=$servicePort
            probe=(500 metrics)
        else
            port=$nginxPort
            probe=(0)
        fi
        # Every serving thread or worker has set itself up.
        for _ in 1 2 3 4; do curl -s -o /dev/null "http://127.0.0.1:$port/metrics"; done
        sleep 1
        start=$(rss_kib "$pid")
        peak=$start
        "$build/bench/memory_attack" "$port" "$class" "$clients" "$hold" "${probe[@]}" >"$work/attack.out" &
        client=$!
        started_pids+=("$client")
        while kill -0 "$client" 2>/dev/null; do
            now=$(rss_kib "$pid")
            [ "$now" -gt "$peak" ] && peak=$now
            sleep 0.1
        done
        wait "$client" || echo "  the attack client failed: $(cat "$work/attack.out")" >&2
        gone=$(date +%s%N)
        now=$start
        while [ $(($(date +%s%N) - gone)) -lt $((after * 1000000000)) ]; do
            now=$(rss_kib "$pid")
            [ "$now" -gt "$peak" ] && peak=$now
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null || echo "  $server ended during the run" >&2
        stop_pid "$pid"

        bound=$((start + budgetKiB + (clients + 1) + slackKiB))
        sent=$(value_of hello_sent "$work/attack.out")
        ok=$(value_of hello_ok "$work/attack.out")
        total=$(value_of requests_total "$work/attack.out")
        served=no
        if [ "${sent:-0}" -gt 0 ] && [ "$ok" = "$sent" ]; then
            served=yes
            [ "$server" = vantrel ] && [ "$total" != "$sent" ] && served=uncounted
        fi
        printf '%s\t%s\t%d\t%d\t%d\t%d\t%d\t%s\t%s\t%d\t%d\t%s\t%s\t%s\t%d\n' "$server" "$class" "$clients" \
            "$start" "$peak" "$now" "$bound" \
            "$([ "$peak" -le "$bound" ] && echo pass || echo FAIL)" \
            "$([ "$now" -le $((start + slackKiB)) ] && echo pass || echo FAIL)" \
            "${sent:-0}" "${ok:-0}" "$([ "$server" = vantrel ] && echo "$total" || echo -)" \
            "$served" "$(value_of replies "$work/attack.out")" "$(value_of hello_slowest_ms "$work/attack.out")" >>"$table"
        tail -n1 "$table" | awk -F'\t' '{printf "  %-8s %-12s %6d clients: RSS %d -> peak %d -> %d KiB after; hello %d/%d; replies %s\n", $1, $2, $3, $4, $5, $6, $11, $10, $14}'
    done
done

echo
echo "== RSS in MiB; bound = start + 128 MiB + 1 KiB x connections + 32 MiB; after: ${after} s after the clients left, within start + 32 MiB"
echo "== hello: /Hello requests answered as expected / sent, one at a time every 100 ms, each waiting up to 5 s; served: all of them answered"
echo "   (and, for the service, vantrel_requests_total equals those sent); slowest: the longest wait for one, in ms"
awk -F'\t' 'NR > 1 {
        if (!header++) printf "%-12s %7s %-8s %8s %8s %8s %8s %-5s %-5s %11s %-9s %7s %s\n", "class", "clients", "server", "start", "peak", "after", "bound", "peak", "after", "hello", "served", "slowest", "replies"
        printf "%-12s %7d %-8s %8.1f %8.1f %8.1f %8.1f %-5s %-5s %5d/%-5d %-9s %7d %s\n", $2, $3, $1, $4 / 1024, $5 / 1024, $6 / 1024, $7 / 1024, $8, $9, $11, $10, $13, $15, $14
    }' "$table"
