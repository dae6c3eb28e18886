#!/usr/bin/env bash
# Three vantrel instances, each in a network namespace of its own, joined by
# a bridge (10.85.0.11-13, inside a network namespace this test makes), with
# the deploy/ examples around them: HAProxy in front (health check on
# /metrics), Prometheus finding the instances through file_sd and running
# deploy/vantrel-rules.yml, VictoriaMetrics fed by Prometheus's remote_write,
# and vmalert evaluating the same rules against VictoriaMetrics. Checks that
# each instance counted exactly what HAProxy sent it, that Prometheus stored
# those counts and VictoriaMetrics the same samples, that an instance
# SIGKILLed and restarted is one counter reset and increase() still adds up
# to what it served, and that VantrelDown goes pending while it is down.
# Usage: fleet_test.sh <path to vantrel>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
deploy="$(realpath "$here/../../deploy")"
source "$here/helpers.sh"
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

if [ "${1:-}" != "--inside" ]; then
    for tool in haproxy prometheus victoria-metrics vmalert unshare nsenter ip curl jq; do
        command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh test"
    done
    exec unshare --net bash "$0" --inside "$(realpath "$1")"
fi
binary="$2"
ip link set lo up

work="$(mktemp -d)"
pids=() # every process started, stopped newest first
declare -A netns instance_pid
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
start() { # start NAME COMMAND...: output in $work/NAME.log
    local name="$1"
    shift
    "$@" >"$work/$name.log" 2>&1 &
    pids+=($!)
}

# The bridge, and one namespace per instance on it.
ip link add br0 type bridge
ip addr add 10.85.0.1/24 dev br0
ip link set br0 up
for i in 1 2 3; do
    unshare --net sleep 3600 &
    pids+=($!)
    netns[$i]=$!
    ip link add "vh$i" type veth peer name "ve$i"
    ip link set "vh$i" master br0 up
    ip link set "ve$i" netns "${netns[$i]}"
    nsenter -t "${netns[$i]}" -n sh -c "ip link set lo up && ip link set ve$i name eth0 &&
    ip addr add 10.85.0.1$i/24 dev eth0 && ip link set eth0 up"
done
address() { echo "10.85.0.1$1:8085"; }
start_instance() {
    nsenter -t "${netns[$1]}" -n "$binary" >>"$work/vantrel$1.log" 2>&1 &
    pids+=($!)
    instance_pid[$1]=$!
    wait_for 10 curl -sf --max-time 1 -o /dev/null "http://$(address "$1")/metrics" ||
        fail "instance $1 does not serve: $(cat "$work/vantrel$1.log")"
}
for i in 1 2 3; do start_instance "$i"; done
echo "${SECONDS} s: instances: $(address 1) $(address 2) $(address 3)"

# The deploy/ examples, pointed at these addresses and scraping every second.
sed 's/192\.0\.2\./10.85.0./' "$deploy/haproxy.cfg" >"$work/haproxy.cfg"
sed 's/192\.0\.2\./10.85.0./' "$deploy/vantrel-targets.yml" >"$work/vantrel-targets.yml"
sed 's/: 15s$/: 1s/' "$deploy/prometheus-fleet.yml" >"$work/prometheus.yml"
cp "$deploy/vantrel-rules.yml" "$work/"
grep -q file_sd_configs "$work/prometheus.yml" && grep -q 'scrape_interval: 1s' "$work/prometheus.yml" ||
    fail "unexpected deploy/prometheus-fleet.yml"

start victoria-metrics victoria-metrics -storageDataPath="$work/vm" -httpListenAddr=127.0.0.1:8428 \
    -retentionPeriod=1d -search.latencyOffset=0s -search.disableCache
wait_for 30 curl -sf -o /dev/null http://127.0.0.1:8428/health || fail "VictoriaMetrics did not start"
start haproxy haproxy -db -f "$work/haproxy.cfg"
start prometheus prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus" \
    --web.listen-address=127.0.0.1:9090 --storage.remote.flush-deadline=1s
vmalert -dryRun -rule="$work/vantrel-rules.yml" >"$work/vmalert-dry.log" 2>&1 ||
    fail "vmalert refuses the rules: $(cat "$work/vmalert-dry.log")"
start vmalert vmalert -rule="$work/vantrel-rules.yml" -datasource.url=http://127.0.0.1:8428 \
    -remoteWrite.url=http://127.0.0.1:8428 -notifier.url=http://127.0.0.1:9093 \
    -evaluationInterval=1s -httpListenAddr=127.0.0.1:8880

prom() { # prom EXPR [TIME]: the result array of an instant query
    curl -sf --max-time 5 http://127.0.0.1:9090/api/v1/query --data-urlencode "query=$1" ${2:+--data-urlencode "time=$2"} | jq -c '.data.result'
}
prom_value() { # the value of a one-series result, or ""
    prom "$@" | jq -r '.[0].value[1] // empty'
}
haproxy_column() { # haproxy_column SERVER COLUMN
    curl -sf --max-time 5 'http://127.0.0.1:8404/stats;csv' |
        awk -F, -v server="$1" -v column="$2" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == column) c = i }
      $1 == "vantrel" && $2 == server { print $c }'
}
direct() { sample_value "$(curl -sf --max-time 5 "http://$(address "$1")/metrics")" vantrel_requests_total; }
all_up() { [ "$(prom_value 'count(up{job="vantrel"} == 1)')" = 3 ]; }
haproxy_up() { [ "$(haproxy_column "app$1" status)" = UP ]; }
haproxy_down() { [ "$(haproxy_column "app$1" status)" = DOWN ]; }

t=$(date +%s%N)
wait_for 60 all_up || fail "Prometheus does not see 3 instances up: $(prom up)"
for i in 1 2 3; do wait_for 30 haproxy_up "$i" || fail "HAProxy does not see app$i up"; done
echo "Prometheus (file_sd) and HAProxy see all 3 up after $(ms_since "$t") ms"

# Sends n requests to /Hello through HAProxy, 32 at a time: each must be 500.
send() {
    local n="$1" i
    for ((i = 0; i < n; i++)); do printf 'url = "http://127.0.0.1:8080/Hello"\noutput = "/dev/null"\n'; done >"$work/curl.cfg"
    local codes
    codes="$(curl -s --no-progress-meter --parallel --parallel-max 32 --max-time 10 -w '%{http_code}\n' -K "$work/curl.cfg" | sort | uniq -c | tr -s ' ')"
    [ "$codes" = " $n 500" ] || fail "of $n requests through HAProxy: $codes"
}
# Waits until Prometheus's latest sample of each instance is what the
# instance reports now.
scraped() {
    local i
    for i in "$@"; do
        [ "$(prom_value "vantrel_requests_total{instance=\"$(address "$i")\"}")" = "$(direct "$i")" ] || return 1
    done
}

t=$(date +%s%N)
send 600
echo "600 requests through HAProxy in $(ms_since "$t") ms, all 500"
wait_for 20 scraped 1 2 3 || fail "Prometheus did not catch up with the instances"
declare -A sent_before
for i in 1 2 3; do
    sent_before[$i]="$(haproxy_column "app$i" hrsp_5xx)"
    counted="$(direct "$i")"
    echo "app$i: HAProxy sent ${sent_before[$i]}, the instance counted $counted, Prometheus stored $(prom_value "vantrel_requests_total{instance=\"$(address "$i")\"}")"
    [ "$counted" = "${sent_before[$i]}" ] || fail "app$i counted $counted of ${sent_before[$i]}"
done

# Instance 2 dies: HAProxy takes it out, Prometheus sees it down and the
# alert goes pending (it fires only after 1 minute down).
t=$(date +%s%N)
kill -9 "${instance_pid[2]}"
wait "${instance_pid[2]}" 2>/dev/null || true
wait_for 20 haproxy_down 2 || fail "HAProxy does not see app2 down"
echo "HAProxy took app2 out after $(ms_since "$t") ms"
pending() {
    [ "$(prom_value "ALERTS{alertname=\"VantrelDown\",alertstate=\"pending\",instance=\"$(address 2)\"}")" = 1 ]
}
wait_for 30 pending || fail "VantrelDown is not pending: $(prom ALERTS)"
echo "VantrelDown pending for $(address 2) after $(ms_since "$t") ms; firing: $(prom 'ALERTS{alertstate="firing"}')"
send 150
[ "$(haproxy_column app2 hrsp_5xx)" = "${sent_before[2]}" ] || fail "HAProxy sent requests to the dead app2"

start_instance 2
wait_for 20 haproxy_up 2 || fail "HAProxy does not take app2 back"
wait_for 20 all_up || fail "Prometheus does not see app2 up again"
echo "app2 restarted: up in HAProxy and Prometheus after $(ms_since "$t") ms since the kill"
send 450
wait_for 20 scraped 1 2 3 || fail "Prometheus did not catch up with the instances"

# Exact counts: a restarted instance counts from zero what it served since.
total=0
declare -A sent
for i in 1 2 3; do
    sent[$i]="$(haproxy_column "app$i" hrsp_5xx)"
    counted="$(direct "$i")"
    expected="${sent[$i]}"
    [ "$i" = 2 ] && expected=$((sent[2] - sent_before[2]))
    echo "app$i: HAProxy sent ${sent[$i]} in all, the instance counts $counted (since its start)"
    [ "$counted" = "$expected" ] || fail "app$i counts $counted, not $expected"
    total=$((total + sent[$i]))
done
[ "$total" = 1200 ] || fail "HAProxy passed $total of 1200 requests to the instances"

# increase() over the whole run, at the last sample (so no extrapolation at
# the end; the first sample is 0, so none at the start), is exactly what
# each instance served, across the reset of app2.
for i in 1 2 3; do
    selector="vantrel_requests_total{instance=\"$(address "$i")\"}"
    at="$(prom_value "timestamp($selector)")"
    increase="$(prom_value "increase($selector[10m])" "$at")"
    resets="$(prom_value "resets($selector[10m])" "$at")"
    echo "app$i: increase() $increase, resets() $resets"
    awk -v a="$increase" -v b="${sent[$i]}" 'BEGIN { d = a - b; exit !(d < 1e-6 && d > -1e-6) }' ||
        fail "increase() for app$i is $increase, not ${sent[$i]}"
    [ "$resets" = "$([ "$i" = 2 ] && echo 1 || echo 0)" ] || fail "resets() for app$i is $resets"
done

# VictoriaMetrics holds the same samples as Prometheus, up to a moment both
# have (remote_write sends in batches). It also returns the staleness marker
# (NaN) that Prometheus wrote when app2 went, which Prometheus's own queries
# leave out.
cut="$(prom_value 'min(timestamp(vantrel_requests_total))')"
samples() { # samples URL INSTANCE
    curl -sf --max-time 5 "$1/api/v1/query" --data-urlencode "time=$cut" \
        --data-urlencode "query=vantrel_requests_total{instance=\"$(address "$2")\"}[10m]" |
        jq -c '[.data.result[].values[] | select(.[1] != "NaN") | [(.[0] * 1000 | round), .[1]]] | sort'
}
same_samples() {
    local i
    for i in 1 2 3; do
        [ "$(samples http://127.0.0.1:9090 "$i")" = "$(samples http://127.0.0.1:8428 "$i")" ] || return 1
    done
}
wait_for 30 same_samples || fail "VictoriaMetrics and Prometheus differ: $(samples http://127.0.0.1:9090 2) vs $(samples http://127.0.0.1:8428 2)"
for i in 1 2 3; do
    echo "app$i: Prometheus and VictoriaMetrics both hold $(samples http://127.0.0.1:9090 "$i" | jq length) samples, the last $(samples http://127.0.0.1:8428 "$i" | jq -r '.[-1][1]')"
done

# vmalert evaluates the same rules against VictoriaMetrics without error.
vmalert_rules() {
    curl -sf --max-time 5 http://127.0.0.1:8880/api/v1/rules |
        jq -r '[.data.groups[].rules[] | select((.lastError // "") == "")] | length'
}
wait_for 20 eval '[ "$(vmalert_rules)" = 7 ]' || fail "vmalert: $(curl -s http://127.0.0.1:8880/api/v1/rules)"
echo "vmalert: 7 rules evaluated without error"
echo "PASS after ${SECONDS} s"
