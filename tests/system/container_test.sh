#!/usr/bin/env bash
# The image of dist/vantrel-oci.tar under podman, in a network namespace of
# its own (the containers share it: --network host): the image runs the
# static binary as user 65534 with the project's version as its label,
# /Hello answers, a second container on the same port exits 1 with the
# failure text, "podman stop" sends the image's stop signal, SIGQUIT, and the
# service (PID 1 of its container) stops gracefully while kept-alive clients
# call /Hello: every request sent is answered, the status is 0, and how long
# the stop took is printed; SIGTERM still ends it at once: status 143, where
# an ignored SIGTERM would be killed after podman's 10 s with 137.
# Usage: container_test.sh <path to dist/vantrel-oci.tar> <version>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/helpers.sh"

# These machines: crun refuses their cgroup layout, runc works, and podman may
# not raise limits beyond the machine's nor this process's (no
# CAP_SYS_RESOURCE).
run_options=(--runtime runc --network host --ulimit "nofile=$(container_nofile):$(container_nofile)"
    --ulimit nproc=32768:32768)

if [ "${1:-}" != "--inside" ]; then
    archive="$(realpath "$1")"
    version="$2"
    for tool in podman runc unshare curl node; do
        command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh test"
    done
    [ -f "$archive" ] || fail "no image archive $archive: run scripts/package.sh"
    exec unshare --net bash "$0" --inside "$archive" "$version"
fi
archive="$2"
version="$3"
ip link set lo up

containers=()
cleanup() {
    local id
    for id in "${containers[@]}"; do podman rm -f "$id" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT

loaded="$(podman load -q -i "$archive")"
image="$(sed -n 's/^Loaded image.*: //p' <<<"$loaded" | head -1)"
[ -n "$image" ] || fail "podman load named no image: $loaded"
echo "loaded $image from $archive ($(stat -c %s "$archive") bytes)"
echo "image size: $(podman image inspect --format '{{.Size}}' "$image") bytes"
user="$(podman image inspect --format '{{.Config.User}}' "$image")"
label="$(podman image inspect --format '{{index .Labels "org.opencontainers.image.version"}}' "$image")"
stop_signal="$(podman image inspect --format '{{.Config.StopSignal}}' "$image")"
[ "$user" = "65534:65534" ] || fail "the image's user is '$user', not 65534:65534"
[ "$label" = "$version" ] || fail "the image's version label is '$label', not $version"
[ "$stop_signal" = SIGQUIT ] || fail "the image's stop signal is '$stop_signal', not SIGQUIT"

started=$(date +%s%N)
first="$(podman run -d "${run_options[@]}" "$image")"
containers+=("$first")
wait_for 20 curl -s -o /dev/null --max-time 2 "$service_url/metrics" || fail "the container does not serve: $(podman logs "$first" 2>&1)"
echo "start: /metrics answered $((($(date +%s%N) - started) / 1000000)) ms after podman run"
drive_hello 3
[ "$(sample_value "$(scrape_service)" vantrel_requests_total)" = 3 ] || fail "the container did not count 3 requests"
pid="$(podman inspect --format '{{.State.Pid}}' "$first")"
uids="$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status")"
[ "$uids" = "65534 65534 65534 65534" ] || fail "the service runs as uids $uids, not 65534"
[ "$(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status")" = 1 ] || fail "the service is not PID 1 of its container"
echo "/Hello answered 500 three times; the service is PID 1 of its container, uid 65534"

# The same port in the same network namespace: the second one cannot listen.
set +e
second_output="$(podman run --name "vantrel-second-$$" "${run_options[@]}" "$image" 2>&1)"
second_status=$?
set -e
containers+=("vantrel-second-$$")
echo "second container: status $second_status, said: $second_output"
[ "$second_status" = 1 ] || fail "the second container exited with $second_status, not 1"
grep -qF 'The server have some problem,detail: listen tcp 0.0.0.0:8085: bind: Address already in use' <<<"$second_output" ||
    fail "the second container did not print the failure text"

# podman stop under load: 10 kept-alive clients call /Hello 10 times a
# second each. Requests sent before the stop are answered, the last of each
# connection with "Connection: close"; a client that then connects again
# finds the port closed (refused: never sent), as it would find a pod gone
# from a Service's endpoints.
work="$(mktemp -d)"
trap 'cleanup; rm -rf "$work"' EXIT
node "$here/restart_clients.mjs" 8085 0 10 10 >"$work/clients.json" &
clients=$!
sleep 2
stopping=$(date +%s%N)
podman stop "$first" >/dev/null
stop_ms=$((($(date +%s%N) - stopping) / 1000000))
kill -TERM "$clients"
wait "$clients" || fail "the clients failed: $(cat "$work/clients.json")"
status="$(podman inspect --format '{{.State.ExitCode}}' "$first")"
summary="$(cat "$work/clients.json")"
figure() { node -e 'const s = JSON.parse(process.argv[1]); console.log(s[process.argv[2]])' "$summary" "$1"; }
echo "podman stop (SIGQUIT) under 10 kept-alive clients: ${stop_ms} ms, exit status $status;" \
    "$(figure answered) /Hello answered with the exact bytes ($(figure answeredWithClose) with Connection: close)," \
    "$(figure failed) failed, $(figure wrongBytes) wrong; $(figure refused) connections after the stop refused"
[ "$status" = 0 ] || fail "podman stop ended the container with status $status, not 0"
[ "$(figure failed)" = 0 ] && [ "$(figure wrongBytes)" = 0 ] && [ "$(figure answeredWithClose)" -gt 0 ] ||
    fail "requests sent to the stopping container failed or were wrong, or none was answered while it stopped: $summary"

# SIGTERM, sent by hand, still ends it at once: 128 + SIGTERM.
third="$(podman run -d "${run_options[@]}" "$image")"
containers+=("$third")
wait_for 20 curl -s -o /dev/null --max-time 2 "$service_url/metrics" || fail "the third container does not serve"
stopping=$(date +%s%N)
podman kill --signal TERM "$third" >/dev/null
podman wait "$third" >/dev/null
stop_ms=$((($(date +%s%N) - stopping) / 1000000))
status="$(podman inspect --format '{{.State.ExitCode}}' "$third")"
echo "SIGTERM: ended in ${stop_ms} ms, exit status $status"
[ "$status" = 143 ] || fail "SIGTERM ended the container with status $status, not 143 (128 + SIGTERM)"
echo "PASS"
