#!/usr/bin/env bash
# Records, byte for byte, the requests that the benchmarks send as real
# clients send them: Prometheus's scrape of /metrics (prometheus.http),
# curl's GET of /Hello (curl-hello.http) and, where Chromium is installed,
# a browser's visit to /Hello (browser.http). Each client talks to a
# listener on 127.0.0.1:8085, in a network namespace of its own, that keeps
# the first request head it reads and answers it. Run as root, from
# anywhere; it rewrites the files beside it.
#
# Prometheus scrapes as deploy/prometheus.yml configures it: every 15 s with
# the default 10 s time-out, which it sends in X-Prometheus-Scrape-Timeout-Seconds.
set -euo pipefail
dir=$(cd "$(dirname "$0")" && pwd)

if [ -z "${CAPTURE_IN_NETNS:-}" ]; then
    exec env CAPTURE_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi
source "$dir/../../tests/system/helpers.sh"
work=$(mktemp -d)
trap 'stop_started; rm -rf "$work"' EXIT

# listen FILE: a listener on 8085 that writes the first request head it
# reads to FILE, answers each with a small /metrics body and ends (a
# browser opens a second connection for its icon).
listen() {
    node -e '
        const fs = require("node:fs");
        let kept = false;
        const server = require("node:net").createServer((socket) => {
          let head = Buffer.alloc(0);
          socket.on("data", (chunk) => {
            head = Buffer.concat([head, chunk]);
            if (!head.includes("\r\n\r\n")) return;
            if (!kept) fs.writeFileSync(process.argv[1], head);
            kept = true;
            const body = "# TYPE up gauge\nup 1\n";
            socket.end("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n" +
                       `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`);
            server.close();
          });
        });
        server.listen(8085, "127.0.0.1", () => console.log("ready"));' "$1" >"$work/listener.out" &
    listener=$!
    started_pids+=("$listener")
    wait_for --while "$listener" 10 grep -qs '^ready' "$work/listener.out" || fail "the listener did not start"
}

# The listener ends once it has answered.
recorded() { gone "$listener"; }

listen "$dir/curl-hello.http"
curl -s -o /dev/null http://127.0.0.1:8085/Hello || true
wait_for 10 recorded || fail "curl's request did not arrive"

cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 15s
scrape_configs:
  - job_name: vantrel
    static_configs:
      - targets: ["127.0.0.1:8085"]
YAML
listen "$dir/prometheus.http"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
    --web.listen-address=127.0.0.1:19090 >"$work/prometheus.log" 2>&1 &
started_pids+=("$!")
# The first scrape comes within one interval.
wait_for 30 recorded || fail "no scrape arrived: $(tail -n 5 "$work/prometheus.log")"

if command -v chromium >/dev/null; then
    listen "$dir/browser.http"
    # A page load as a person's visit makes it: the headless mode's own
    # marks taken out of the User-Agent.
    agent=$(chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/chromium" \
        --dump-dom 'data:text/html,<script>document.write(navigator.userAgent)</script>' 2>/dev/null |
        sed -nE 's/.*<body>(.*)<\/body>.*/\1/p' | sed 's/HeadlessChrome/Chrome/')
    timeout 30 chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/chromium" \
        --user-agent="$agent" --dump-dom http://127.0.0.1:8085/Hello >/dev/null 2>&1 || true
    wait_for 10 recorded || fail "the browser's request did not arrive"
else
    echo "chromium is not installed: browser.http is left as it is"
fi
wc -c "$dir"/*.http
