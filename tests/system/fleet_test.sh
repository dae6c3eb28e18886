#!/usr/bin/env bash
# Three vantrel instances, each in a network namespace of its own, joined by
# a bridge (10.85.0.11-13, inside a network namespace this test makes), with
# the deploy/ examples around them: HAProxy in front (10.85.0.10:8443),
# ending TLS, serving /Hello to anyone and /metrics only to a certificate of
# the fleet's CA (made here by openssl); Prometheus scraping each instance
# through HAProxy with its client certificate, finding them through file_sd
# and running deploy/vantrel-rules.yml; VictoriaMetrics fed by Prometheus's
# remote_write; vmalert evaluating the same rules against VictoriaMetrics;
# Alertmanager fed by both, delivering to a webhook receiver run here.
# Checks that each instance counted exactly what HAProxy sent it, that
# Prometheus stored those counts through TLS and VictoriaMetrics the same
# samples, that scrapes without the fleet's certificate are refused, that an
# instance SIGKILLed and restarted is one counter reset and increase() still
# adds up to what it served, and that VantrelDown is delivered to the pager
# once while it is down (the error-ratio alert held back meanwhile) and
# resolved after the restart.
# Usage: fleet_test.sh <path to vantrel>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
deploy="$(realpath "$here/../../deploy")"
source "$here/helpers.sh"

if [ "${1:-}" != "--inside" ]; then
    for tool in haproxy prometheus victoria-metrics vmalert prometheus-alertmanager amtool openssl node \
        unshare nsenter ip curl jq socat; do
        command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh test"
    done
    exec unshare --net bash "$0" --inside "$(realpath "$1")"
fi
binary="$2"
ip link set lo up

work="$(mktemp -d)"
declare -A netns instance_pid
cleanup() {
    local file
    # Instances started by the rolling replacement below.
    for file in "$work"/app*.pid; do [ -f "$file" ] && started_pids+=("$(cat "$file")"); done
    stop_started
    rm -rf "$work"
}
trap cleanup EXIT
start() { # start NAME COMMAND...: output in $work/NAME.log
    local name="$1"
    shift
    "$@" >"$work/$name.log" 2>&1 &
    started_pids+=($!)
}

# The bridge, and one namespace per instance on it.
ip link add br0 type bridge
ip addr add 10.85.0.1/24 dev br0
ip addr add 10.85.0.10/24 dev br0
ip link set br0 up
readonly balancer=10.85.0.10:8443
for i in 1 2 3; do
    unshare --net sleep 3600 &
    started_pids+=($!)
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
    started_pids+=($!)
    instance_pid[$1]=$!
    wait_for 10 curl -sf --max-time 1 -o /dev/null "http://$(address "$1")/metrics" ||
        fail "instance $1 does not serve: $(cat "$work/vantrel$1.log")"
}
for i in 1 2 3; do start_instance "$i"; done
echo "${SECONDS} s: instances: $(address 1) $(address 2) $(address 3)"

# The deploy/ examples, pointed at these addresses and certificates,
# scraping every second, and Alertmanager notifying within seconds.
pki="$work/pki"
mkdir "$pki"
make_fleet_pki "$pki" "${balancer%:*}"
sed "s/192\.0\.2\./10.85.0./; s|/etc/haproxy/vantrel/|$pki/|g; s|/run/haproxy/admin.sock|$work/haproxy.sock|" \
    "$deploy/haproxy.cfg" >"$work/haproxy.cfg"
sed 's/192\.0\.2\./10.85.0./' "$deploy/vantrel-targets.yml" >"$work/vantrel-targets.yml"
sed "s/: 15s\$/: 1s/; s/192\.0\.2\./10.85.0./; s|/etc/prometheus/vantrel/|$pki/|g" \
    "$deploy/prometheus-fleet.yml" >"$work/prometheus.yml"
sed 's/group_wait: 30s$/group_wait: 1s/; s/group_interval: 5m$/group_interval: 2s/' \
    "$deploy/alertmanager.yml" >"$work/alertmanager.yml"
cp "$deploy/vantrel-rules.yml" "$work/"
grep -q "stats socket $work/haproxy.sock " "$work/haproxy.cfg" || fail "unexpected deploy/haproxy.cfg"
# HAProxy asks for two descriptors a connection and refuses to start where
# its maxconn would pass this process's hard limit (a fresh shell's 1,024):
# there the balancer takes what the limit allows, far more than this test
# holds open.
hard="$(ulimit -Hn)"
if [ "$hard" != unlimited ] && ((hard < 2 * 4096 + 100)); then
    sed -i "s/^    maxconn 4096\$/    maxconn $(((hard - 100) / 2))/" "$work/haproxy.cfg"
    grep -q "^    maxconn $(((hard - 100) / 2))\$" "$work/haproxy.cfg" || fail "unexpected maxconn in deploy/haproxy.cfg"
fi
grep -q file_sd_configs "$work/prometheus.yml" && grep -q 'scrape_interval: 1s' "$work/prometheus.yml" &&
    grep -q "replacement: $balancer" "$work/prometheus.yml" || fail "unexpected deploy/prometheus-fleet.yml"
grep -q 'group_wait: 1s' "$work/alertmanager.yml" && grep -q 'group_interval: 2s' "$work/alertmanager.yml" &&
    grep -q 'url: http://localhost:9095/pager' "$work/alertmanager.yml" || fail "unexpected deploy/alertmanager.yml"
amtool check-config "$work/alertmanager.yml" >"$work/amtool.log" 2>&1 || fail "amtool: $(cat "$work/amtool.log")"

start victoria-metrics victoria-metrics -storageDataPath="$work/vm" -httpListenAddr=127.0.0.1:8428 \
    -retentionPeriod=1d -search.latencyOffset=0s -search.disableCache
wait_for 30 curl -sf -o /dev/null http://127.0.0.1:8428/health || fail "VictoriaMetrics did not start"
start webhook node "$here/webhook_receiver.mjs" 127.0.0.1 9095 "$work/notifications.jsonl"
start alertmanager prometheus-alertmanager --config.file="$work/alertmanager.yml" --storage.path="$work/alertmanager" \
    --web.listen-address=127.0.0.1:9093 --cluster.listen-address=
wait_for 30 curl -sf -o /dev/null http://127.0.0.1:9093/-/ready || fail "Alertmanager did not start: $(cat "$work/alertmanager.log")"
start haproxy haproxy -db -f "$work/haproxy.cfg"
start prometheus prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus" \
    --web.listen-address=127.0.0.1:9090 --storage.remote.flush-deadline=1s
vmalert -dryRun -rule="$work/vantrel-rules.yml" >"$work/vmalert-dry.log" 2>&1 ||
    fail "vmalert refuses the rules: $(cat "$work/vmalert-dry.log")"
# vmalert's alerts carry the labels of Prometheus's (no alertgroup label), so
# Alertmanager takes both for one alert. vmalert sees each sample later
# (remote_write sends in batches), so it must not resend a firing alert
# every evaluation: one sent after Prometheus resolved it would fire it
# again. Like Prometheus, it resends once a minute.
start vmalert vmalert -rule="$work/vantrel-rules.yml" -datasource.url=http://127.0.0.1:8428 \
    -remoteWrite.url=http://127.0.0.1:8428 -notifier.url=http://127.0.0.1:9093 \
    -disableAlertgroupLabel -rule.resendDelay=1m -evaluationInterval=1s -httpListenAddr=127.0.0.1:8880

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
wait_for 60 all_up || fail "Prometheus does not see 3 instances up: $(prom up); scrape errors: $(
    curl -s http://127.0.0.1:9090/api/v1/targets | jq -c '[.data.activeTargets[].lastError]'
)"
for i in 1 2 3; do wait_for 30 haproxy_up "$i" || fail "HAProxy does not see app$i up"; done
echo "Prometheus (file_sd) and HAProxy see all 3 up after $(ms_since "$t") ms"

# Sends n requests to /Hello through HAProxy over TLS, 32 at a time: each
# must be 500.
send() {
    local n="$1" i
    for ((i = 0; i < n; i++)); do printf 'url = "https://%s/Hello"\noutput = "/dev/null"\n' "$balancer"; done >"$work/curl.cfg"
    local codes
    codes="$(curl -s --no-progress-meter --parallel --parallel-max 32 --max-time 10 --cacert "$pki/fleet-ca.pem" \
        -w '%{http_code}\n' -K "$work/curl.cfg" | sort | uniq -c | tr -s ' ')"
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

# Through HAProxy's TLS: the status of GET PATH with a client certificate
# (prometheus: the fleet's; intruder: another CA's; none), 000 when the
# handshake fails.
through() {
    local cert=()
    [ "$1" = none ] || cert=(--cert "$pki/$1.pem" --key "$pki/$1.key")
    curl -s -o "${3:-/dev/null}" -w '%{http_code}' --max-time 5 --path-as-is --cacert "$pki/fleet-ca.pem" \
        "${cert[@]}" "https://$balancer$2" || true
}
cases=(
    "prometheus /metrics?target=$(address 1) 200"
    "none /metrics?target=$(address 1) 403"
    "none /metrics 403"
    "none /%6detrics?target=$(address 1) 403"
    "none //metrics?target=$(address 1) 403"
    "none /a/../metrics?target=$(address 1) 403"
    "none /nothing 403"
    "intruder /metrics?target=$(address 1) 000"
    "intruder /Hello 000"
    "prometheus /metrics?target=10.85.0.99:8085 404"
    "prometheus /metrics 404"
    "prometheus /%6detrics?target=$(address 1) 403"
)
for case in "${cases[@]}"; do
    read -r cert path expected <<<"$case"
    got="$(through "$cert" "$path")"
    [ "$got" = "$expected" ] || fail "GET $path with certificate $cert answered $got, not $expected"
done
echo "TLS: ${#cases[@]} cases: /metrics only with the fleet's certificate and a target of the fleet; another CA's fails the handshake"
# Each scrape through HAProxy reaches the instance it names.
for i in 1 2 3; do
    through prometheus "/metrics?target=$(address "$i")" "$work/scrape" >/dev/null
    [ "$(sample_value "$(cat "$work/scrape")" vantrel_requests_total)" = "$(direct "$i")" ] ||
        fail "a scrape of app$i through HAProxy got another instance's counts"
done
# One /Hello over TLS, without a certificate: answered, and counted once.
before=$(($(direct 1) + $(direct 2) + $(direct 3)))
[ "$(through none /Hello)" = 500 ] || fail "/Hello over TLS was not answered 500"
after=$(($(direct 1) + $(direct 2) + $(direct 3)))
[ "$after" = $((before + 1)) ] || fail "one /Hello over TLS was counted $((after - before)) times"
echo "TLS: one /Hello without a certificate answered 500 and counted once ($before, then $after in all)"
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
[ "$(through prometheus "/metrics?target=$(address 2)")" = 503 ] || fail "a scrape of the dead app2 was not answered 503"
pending() {
    [ "$(prom_value "ALERTS{alertname=\"VantrelDown\",alertstate=\"pending\",instance=\"$(address 2)\"}")" = 1 ]
}
wait_for 30 pending || fail "VantrelDown is not pending: $(prom ALERTS)"
echo "VantrelDown pending for $(address 2) after $(ms_since "$t") ms; firing: $(prom 'ALERTS{alertstate="firing"}')"
send 150
[ "$(haproxy_column app2 hrsp_5xx)" = "${sent_before[2]}" ] || fail "HAProxy sent requests to the dead app2"

# After 1 minute down the alert fires in Prometheus and in vmalert; both send
# it to Alertmanager, which pages for it, once.
killed_ms=$((t / 1000000))
delivered() { # delivered PATH STATUS ALERTNAME: the times (ms) of such notifications
    [ -f "$work/notifications.jsonl" ] || return 0
    jq -r --arg path "$1" --arg status "$2" --arg alert "$3" \
        'select(.path == $path and .body.status == $status and any(.body.alerts[]; .labels.alertname == $alert)) | .at' \
        "$work/notifications.jsonl"
}
has_delivered() { [ -n "$(delivered "$@")" ]; }
wait_for 150 has_delivered /pager firing VantrelDown ||
    fail "VantrelDown was not delivered: $(cat "$work/notifications.jsonl" 2>/dev/null); ALERTS: $(prom ALERTS)"
fired_at="$(delivered /pager firing VantrelDown | head -1)"
alerts="$(jq -c 'select(.path == "/pager") | [.body.alerts[] | .labels]' "$work/notifications.jsonl" | head -1)"
[ "$alerts" = "[{\"alertname\":\"VantrelDown\",\"instance\":\"$(address 2)\",\"job\":\"vantrel\",\"severity\":\"critical\"}]" ] ||
    fail "the page is not the one alert for app2: $alerts"
echo "VantrelDown delivered to the pager $((fired_at - killed_ms)) ms after the kill: $alerts"
vmalert_firing() {
    curl -sf --max-time 5 http://127.0.0.1:8880/api/v1/alerts | jq -e --arg instance "$(address 2)" \
        'any(.data.alerts[]; .name == "VantrelDown" and .state == "firing" and .labels.instance == $instance)' >/dev/null
}
wait_for 30 vmalert_firing || fail "vmalert does not fire VantrelDown: $(curl -s http://127.0.0.1:8880/api/v1/alerts)"
metric_sum() { # metric_sum URL NAME: the sum of a metric's series
    curl -sf --max-time 5 "$1/metrics" | awk -v name="$2" '$1 == name || index($1, name "{") == 1 { s += $2 } END { print s + 0 }'
}
from_prometheus="$(metric_sum http://127.0.0.1:9090 prometheus_notifications_sent_total)"
from_vmalert="$(metric_sum http://127.0.0.1:8880 vmalert_alerts_sent_total)"
((from_prometheus > 0 && from_vmalert > 0)) || fail "alerts sent: Prometheus $from_prometheus, vmalert $from_vmalert"
echo "VantrelDown firing in vmalert too; alerts sent to Alertmanager so far: Prometheus $from_prometheus, vmalert $from_vmalert"

# The error-ratio alert is held back while an instance of its job is down
# (it needs 5 minutes of traffic to fire by itself, so it is sent here).
amtool alert add --alertmanager.url=http://127.0.0.1:9093 \
    alertname=VantrelHighErrorRatio job=vantrel severity=warning >/dev/null
ratio_alert() {
    curl -sf --max-time 5 -G http://127.0.0.1:9093/api/v2/alerts --data-urlencode 'filter=alertname="VantrelHighErrorRatio"' |
        jq -c '.[0].status | [.state, (.inhibitedBy | length)]'
}
wait_for 10 eval '[ "$(ratio_alert)" = "[\"suppressed\",1]" ]' || fail "the error-ratio alert is not inhibited: $(ratio_alert)"
echo "VantrelHighErrorRatio inhibited while app2 is down"

start_instance 2
restarted_ms=$(($(date +%s%N) / 1000000))
wait_for 20 haproxy_up 2 || fail "HAProxy does not take app2 back"
wait_for 20 all_up || fail "Prometheus does not see app2 up again"
echo "app2 restarted: up in HAProxy and Prometheus after $(ms_since "$t") ms since the kill"
wait_for 60 has_delivered /pager resolved VantrelDown || fail "VantrelDown was not resolved: $(cat "$work/notifications.jsonl")"
resolved_at="$(delivered /pager resolved VantrelDown | head -1)"
echo "VantrelDown resolved at the pager $((resolved_at - restarted_ms)) ms after the restart"
wait_for 30 has_delivered /tickets firing VantrelHighErrorRatio || fail "the error-ratio alert never reached the tickets"
ticket_at="$(delivered /tickets firing VantrelHighErrorRatio | head -1)"
((ticket_at > restarted_ms)) || fail "the error-ratio alert reached the tickets while app2 was down"
echo "VantrelHighErrorRatio reached the tickets $((ticket_at - restarted_ms)) ms after the restart"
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
[ "$total" = 1201 ] || fail "HAProxy passed $total of 1201 requests (1200 sent 32 at a time, 1 alone) to the instances"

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

# A rolling replacement: every instance replaced by a new build of the
# binary, one at a time, by deploy/rolling-restart.sh through HAProxy's
# runtime API, while clients keep calling /Hello and /metrics through
# HAProxy. Nothing may fail or time out, and Prometheus must count exactly
# what the clients sent, across the three counter resets.
cp "$binary" "$work/vantrel-next"
for i in 1 2 3; do
    echo "${instance_pid[$i]}" >"$work/app$i.pid"
    echo "${netns[$i]}" >"$work/app$i.netns"
done
# What the rollout runs for each server (name, address:port), as systemd's
# restart does: SIGTERM, and the new process started once the port is free;
# it returns once the new process answers. Notes how long the port was closed.
replace() {
    local i="${1#app}" host="${2%:*}" port="${2#*:}" closed opened
    kill -TERM "$(cat "$work/app$i.pid")"
    listening() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }
    while listening; do sleep 0.001; done
    closed=$(date +%s%N)
    nsenter -t "$(cat "$work/app$i.netns")" -n "$work/vantrel-next" >>"$work/vantrel$i.log" 2>&1 &
    echo $! >"$work/app$i.pid"
    until listening; do sleep 0.001; done
    opened=$(date +%s%N)
    echo "$1 $((closed / 1000000)) $(((opened - closed) / 1000))" >>"$work/closed.log"
}
export -f replace
export work
# The sum over the instances of increase() since the run began, each at its
# last sample (as above: no extrapolation at either end).
run_increase() { # run_increase METRIC
    local i selector at
    for i in 1 2 3; do
        selector="$1{instance=\"$(address "$i")\"}"
        at="$(prom_value "timestamp($selector)")"
        prom_value "increase(${selector}[15m])" "$at"
    done | awk '{ s += $1 } END { printf "%.6f\n", s }'
}
same_number() { awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; exit !(d < 1e-6 && d > -1e-6) }'; }
served() { echo $(($(haproxy_column app1 hrsp_5xx) + $(haproxy_column app2 hrsp_5xx) + $(haproxy_column app3 hrsp_5xx))); }

wait_for 20 scraped 1 2 3 || fail "Prometheus did not catch up with the instances"
requests_before="$(run_increase vantrel_requests_total)"
errors_before="$(run_increase vantrel_errors_total)"
served_before="$(served)"
notifications_before="$(wc -l <"$work/notifications.jsonl")"
rollout_started=$(date +%s%N)
node "$here/steady_clients.mjs" "$balancer" "$pki/fleet-ca.pem" "$pki/prometheus.pem" "$pki/prometheus.key" \
    '{"error":"The html have some problem"}' 40 6 "$(address 1)" "$(address 2)" "$(address 3)" >"$work/clients.json" &
clients=$!
started_pids+=("$clients")
sleep 2
# A hold of 3 scrape intervals: Prometheus reads each drained instance's last
# counts before it stops.
bash "$deploy/rolling-restart.sh" --socket "$work/haproxy.sock" --hold 3 --timeout 30 -- replace >"$work/rollout.log" 2>&1 ||
    fail "the rolling replacement failed: $(cat "$work/rollout.log")"
sleep 2
kill -TERM "$clients"
wait "$clients" || fail "the clients failed: $(cat "$work/clients.json")"
rollout_ms=$(ms_since "$rollout_started")
sed 's/^/rollout: /' "$work/rollout.log"
while read -r server at closed_us; do
    echo "rollout: $server's port closed for $closed_us us between the old process's exit and the new one's listening"
done <"$work/closed.log"
[ "$(wc -l <"$work/closed.log")" = 3 ] || fail "the rollout replaced $(wc -l <"$work/closed.log") instances, not 3"
for i in 1 2 3; do
    [ "$(readlink "/proc/$(cat "$work/app$i.pid")/exe")" = "$work/vantrel-next" ] || fail "app$i does not run the new build"
done
clients_summary="$(jq -c '{seconds, hello: .hello | del(.firstProblems), metrics: .metrics | del(.firstProblems)}' "$work/clients.json")"
echo "rollout: clients over ${rollout_ms} ms: $clients_summary"
for kind in hello metrics; do
    jq -e --arg kind "$kind" '.[$kind] | .sent > 0 and .ok == .sent and .timeouts == 0 and .errors == 0' \
        "$work/clients.json" >/dev/null || fail "$kind requests failed during the rollout: $(jq -c ".$kind" "$work/clients.json")"
done
hello_sent="$(jq .hello.sent "$work/clients.json")"
[ $(($(served) - served_before)) = "$hello_sent" ] ||
    fail "HAProxy had $(($(served) - served_before)) /Hello answered by the instances, the clients sent $hello_sent"

# Prometheus: the fleet's increase() over the rollout is what the clients
# sent, in requests and in errors alike (a request cut by a restart would be
# counted as it began but never as an error), with one reset per instance.
wait_for 20 scraped 1 2 3 || fail "Prometheus did not catch up with the new instances"
requests_rollout="$(awk -v a="$(run_increase vantrel_requests_total)" -v b="$requests_before" 'BEGIN { printf "%.6f", a - b }')"
errors_rollout="$(awk -v a="$(run_increase vantrel_errors_total)" -v b="$errors_before" 'BEGIN { printf "%.6f", a - b }')"
window="$((($(date +%s%N) - rollout_started) / 1000000000 + 1))s"
resets_rollout="$(prom 'resets(vantrel_requests_total['"$window"'])' | jq -r '[.[].value[1]] | join(" ")')"
echo "rollout: Prometheus's increase() over it: $requests_rollout requests, $errors_rollout errors; resets() per instance: $resets_rollout"
same_number "$requests_rollout" "$hello_sent" || fail "increase() over the rollout is $requests_rollout requests, not $hello_sent"
same_number "$errors_rollout" "$hello_sent" || fail "increase() over the rollout is $errors_rollout errors, not $hello_sent"
[ "$resets_rollout" = "1 1 1" ] || fail "resets() over the rollout: $resets_rollout, not one per instance"
# VantrelDown needs a minute of failed scrapes. A scrape that meets a
# restart is retried by HAProxy a second later, as long as Prometheus's
# time-out here: at most that one scrape of each instance may fail.
failed_scrapes="$(prom 'count_over_time(up{job="vantrel"}['"$window"']) - sum_over_time(up{job="vantrel"}['"$window"'])' |
    jq -r '[.[].value[1]] | join(" ")')"
ratio_range="$(prom_value 'min_over_time(job:vantrel_error_ratio:rate1m['"$window"'])') to $(
    prom_value 'max_over_time(job:vantrel_error_ratio:rate1m['"$window"'])')"
echo "rollout: failed scrapes per instance: $failed_scrapes; the recorded error ratio $ratio_range (every /Hello is a 500)"
for failed in $failed_scrapes; do ((failed <= 1)) || fail "failed scrapes per instance during the rollout: $failed_scrapes"; done
[ "$(wc -l <"$work/notifications.jsonl")" = "$notifications_before" ] ||
    fail "Alertmanager notified during the rollout: $(tail -n +$((notifications_before + 1)) "$work/notifications.jsonl")"
echo "rollout: no notification reached the pager or the tickets during it"
# A restart that fails leaves its server drained, and the rollout stops there.
if bash "$deploy/rolling-restart.sh" --socket "$work/haproxy.sock" --hold 0 --timeout 10 -- false >"$work/failed-rollout.log" 2>&1; then
    fail "a rollout whose command fails succeeded: $(cat "$work/failed-rollout.log")"
fi
[ "$(haproxy_column app1 status)" = DRAIN ] && [ "$(haproxy_column app2 status)" = UP ] ||
    fail "after a failed restart of app1: app1 $(haproxy_column app1 status), app2 $(haproxy_column app2 status)"
echo "rollout: a failed restart stopped it with app1 left drained: $(cat "$work/failed-rollout.log")"
echo "set server vantrel/app1 state ready" | socat - "UNIX-CONNECT:$work/haproxy.sock" >/dev/null
wait_for 10 haproxy_up 1 || fail "app1 did not come back after the failed restart"

# Over the whole run, one page for the kill and one resolution: neither
# Prometheus and vmalert both sending it, nor any resend, made another.
pages="$(delivered /pager firing VantrelDown | wc -l) $(delivered /pager resolved VantrelDown | wc -l)"
[ "$pages" = "1 1" ] || fail "VantrelDown notifications (firing, resolved): $pages: $(cat "$work/notifications.jsonl")"
echo "the pager got VantrelDown once and its resolution once in $(wc -l <"$work/notifications.jsonl") notifications"
echo "PASS after ${SECONDS} s"
