#!/usr/bin/env bash
# A real Prometheus server scrapes the real binary on loopback: the stored
# counters equal the requests driven, the target is healthy, the recording
# rules and the alert of deploy/ work on live data, and promtool accepts the
# live exposition body.
# Usage: prometheus_test.sh <path to vantrel>
set -euo pipefail
binary="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
rules="$(realpath "$here/../../deploy/vantrel-rules.yml")"
source "$here/helpers.sh"
readonly requests=20

for tool in prometheus promtool curl jq; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh test"
done

work="$(mktemp -d)"
cleanup() {
    stop_started
    if [ "${passed:-0}" != 1 ]; then
        echo "--- service output:"
        cat "$work/vantrel.out" 2>/dev/null || true
        echo "--- last Prometheus log lines:"
        tail -n 20 "$work/prometheus.log" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

start_service "$work/vantrel.out" "$binary"

# Prometheus with its own data directory, the service as its one target and
# the deploy/ rules, all on a 1 s cycle; its web port is picked by the kernel.
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $rules
scrape_configs:
  - job_name: vantrel
    static_configs:
      - targets: ['127.0.0.1:8085']
YAML
promtool check config "$work/prometheus.yml" >/dev/null
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
    --web.listen-address=127.0.0.1:0 >"$work/prometheus.log" 2>&1 &
started_pids+=($!)

prometheus_listens() {
    api="$(sed -n 's/.*msg="Listening on" address=\(127\.0\.0\.1:[0-9]*\).*/http:\/\/\1\/api\/v1/p' "$work/prometheus.log")"
    [ -n "$api" ]
}
wait_for 30 prometheus_listens || fail "Prometheus did not report its listening address within 30 s"

# api_get PATH [curl args...]: the JSON answer of one API call, which must succeed.
api_get() {
    local path="$1"
    shift
    local body
    body="$(curl -sfG --max-time 5 "$api/$path" "$@")" || return 1
    [ "$(jq -r .status <<<"$body")" = success ] || return 1
    printf '%s' "$body"
}
# The one value of an instant query, as Prometheus prints it; empty if none.
query_value() {
    api_get query --data-urlencode "query=$1" | jq -r '.data.result[0].value[1] // empty'
}
target_field() {
    api_get targets | jq -r ".data.activeTargets[0].$1 // empty"
}
target_up() { [ "$(target_field health)" = up ]; }

# A fresh Prometheus hands a new target to its scraper only after about 5 s.
wait_for 60 target_up || fail "target not up within 60 s: $(api_get targets || true)"

drive_hello "$requests"
body="$(scrape_service)"
reqs="$(sample_value "$body" vantrel_requests_total)"
errs="$(sample_value "$body" vantrel_errors_total)"
durationms="$(sample_value "$body" vantrel_duration_total)"
echo "driven: $requests requests to /Hello; the service reports requests=$reqs errors=$errs duration_ms=$durationms"
[ "$reqs" = "$requests" ] && [ "$errs" = "$requests" ] || fail "the service's own counters differ from what was driven:"$'\n'"$body"
((durationms >= 50 * requests)) || fail "duration $durationms ms is under 50 ms per request"

echo "promtool check metrics on the live body:"
promtool check metrics <<<"$body" || fail "promtool check metrics rejected the body:"$'\n'"$body"

# Two completed scrapes after the last request: the second began after it.
scrapes_seen=0
last_scrape="$(target_field lastScrape)"
new_scrape() {
    local now
    now="$(target_field lastScrape)"
    [ -n "$now" ] && [ "$now" != "$last_scrape" ] || return 1
    last_scrape="$now"
    scrapes_seen=$((scrapes_seen + 1))
}
wait_for 60 new_scrape && wait_for 60 new_scrape || fail "saw $scrapes_seen new scrapes in 60 s, not 2"

stored_reqs="$(query_value vantrel_requests_total)"
stored_errs="$(query_value vantrel_errors_total)"
stored_durationms="$(query_value vantrel_duration_total)"
series="$(api_get query --data-urlencode query=vantrel_requests_total | jq -c '.data.result | map(.metric)')"
targets="$(api_get targets | jq -c '.data.activeTargets | map({scrapeUrl, health, lastError})')"
echo "Prometheus stored: requests=$stored_reqs errors=$stored_errs duration_ms=$stored_durationms"
echo "series: $series"
echo "targets: $targets"
[ "$stored_reqs" = "$requests" ] || fail "stored vantrel_requests_total is '$stored_reqs', not $requests"
[ "$stored_errs" = "$requests" ] || fail "stored vantrel_errors_total is '$stored_errs', not $requests"
[ "$stored_durationms" = "$durationms" ] || fail "stored vantrel_duration_total is '$stored_durationms', the service reports $durationms"
[ "$series" = '[{"__name__":"vantrel_requests_total","instance":"127.0.0.1:8085","job":"vantrel"}]' ] ||
    fail "unexpected series: $series"
[ "$targets" = '[{"scrapeUrl":"http://127.0.0.1:8085/metrics","health":"up","lastError":""}]' ] ||
    fail "unexpected target state: $targets"

# The recording rules over the live series: every request failed, and the
# mean duration is the service's own total over its count.
mean_settled() {
    ratio="$(query_value job:vantrel_error_ratio:rate1m)"
    mean="$(query_value job:vantrel_duration_ms:mean1m)"
    [ -n "$mean" ] && awk -v m="$mean" -v d="$durationms" -v n="$requests" \
        'BEGIN { e = m - d / n; exit !(e < 1e-6 && e > -1e-6) }'
}
wait_for 60 mean_settled || fail "job:vantrel_duration_ms:mean1m is '${mean:-}', not $durationms/$requests"
echo "rules: job:vantrel_error_ratio:rate1m=$ratio job:vantrel_duration_ms:mean1m=$mean"
[ "$ratio" = 1 ] || fail "job:vantrel_error_ratio:rate1m is '$ratio', not 1"

# The error-ratio alert holds for 5 minutes before it fires: here it is pending.
alert_pending() {
    alerts="$(api_get alerts | jq -c '.data.alerts | map({name: .labels.alertname, job: .labels.job, state})')"
    [ "$alerts" = '[{"name":"VantrelHighErrorRatio","job":"vantrel","state":"pending"}]' ]
}
wait_for 30 alert_pending || fail "alerts are ${alerts:-none}, not one pending VantrelHighErrorRatio"
echo "alerts: $alerts"
passed=1
echo "PASS"
