#!/usr/bin/env bash
# The image of dist/vantrel-oci.tar run under podman the way
# deploy/kubernetes/deployment.yaml says a kubelet runs it (no cluster can run
# here): its user, a read-only root, no privilege escalation, every
# capability dropped, the runtime's default seccomp profile, its CPU and
# memory limits. Checks that the running process has exactly that, that the
# probes' path and port answer 200, and that under hostile clients (unfinished
# headers, long targets whose replies are never read) the memory stays under
# the limit: the container is not OOM-killed and still answers its probe.
# Prints the memory figures the manifest's requests and limits come from.
# Usage: kubernetes_pod_test.sh <path to dist/vantrel-oci.tar> <version>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
deploy="$(realpath "$here/../../deploy")"
source "$here/helpers.sh"

if [ "${1:-}" != "--inside" ]; then
    for tool in podman runc unshare curl jq node; do
        command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh test"
    done
    [ -f "$1" ] || fail "no image archive $1: run scripts/package.sh"
    exec unshare --net bash "$0" --inside "$(realpath "$1")" "$2"
fi
archive="$2"
version="$3"
ip link set lo up

# An out-of-memory kill leaves a file "oom" in podman's working directory
# (seen here): keep it out of the caller's.
work="$(mktemp -d)"
cd "$work"
# Named, so that a container that podman made but could not start is
# removed too.
container="vantrel-pod-$$"
cleanup() {
    podman rm -f "$container" "$container-again" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

spec="$(node "$here/kubernetes/check_manifests.mjs" "$deploy/kubernetes" "$version" --pod)"
field() { jq -r "$1" <<<"$spec"; }
mebibytes() { # 256Mi, 1Gi
    local quantity="$1"
    case "$quantity" in
        *Mi) echo "${quantity%Mi}" ;;
        *Gi) echo $((${quantity%Gi} * 1024)) ;;
        *) fail "unexpected memory quantity $quantity" ;;
    esac
}
limit_mib="$(mebibytes "$(field .resources.limits.memory)")"
request_mib="$(mebibytes "$(field .resources.requests.memory)")"
cpus="$(field .resources.limits.cpu)"
[ "$(field '.securityContext.seccompProfile.type')" = RuntimeDefault ] || fail "the manifest asks for no default seccomp profile"

# The Kubernetes fields, as podman options. These machines: crun refuses
# their cgroup layout, runc works, and podman may not raise limits beyond the
# machine's nor this process's (container_nofile). podman's own default
# seccomp profile
# is the runtime default; --read-only-tmpfs=false: Kubernetes mounts no
# writable /tmp on a read-only root.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
descriptors="$(container_nofile)"
options=(--runtime runc --network host --ulimit "nofile=$descriptors:$descriptors" --ulimit nproc=32768:32768
    --user "$(field .securityContext.runAsUser):$(field .securityContext.runAsGroup)"
    --memory "${limit_mib}m" --memory-swap "${limit_mib}m" --cpus "$cpus")
[ "$(field .securityContext.readOnlyRootFilesystem)" = true ] && options+=(--read-only --read-only-tmpfs=false)
[ "$(field .securityContext.allowPrivilegeEscalation)" = false ] && options+=(--security-opt no-new-privileges)
for capability in $(field '.securityContext.capabilities.drop[]'); do options+=(--cap-drop "$capability"); done

image="$(podman load -q -i "$archive" | sed -n 's/^Loaded image.*: //p' | head -1)"
[ "$image" = "localhost/vantrel:$version" ] || fail "podman load named '$image', not localhost/vantrel:$version"
manifest_image="$(field .image)"
[ "${image##*:}" = "${manifest_image##*:}" ] || fail "the manifest runs $manifest_image, not the tag of $image"
echo "the manifest's $manifest_image, as: podman run ${options[*]} $image"
podman run -d --name "$container" "${options[@]}" "$image" >/dev/null

# The probes, as the kubelet sends them: the path and the named port.
for probe in readinessProbe livenessProbe; do
    path="$(field ".$probe.httpGet.path")"
    port="$(field ".$probe.httpGet.port as \$p | (.ports[] | select(.name == \$p or .containerPort == \$p) | .containerPort)")"
    probe_url="http://127.0.0.1:$port$path"
    wait_for 20 curl -sf -o /dev/null --max-time 2 "$probe_url" || fail "$probe $probe_url does not answer: $(podman logs "$container" 2>&1)"
    echo "$probe: $probe_url answers $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$probe_url")"
done
scrape() { curl -sf --max-time "${1:-2}" "$probe_url"; }
[ "$(sample_value "$(scrape)" vantrel_requests_total)" = 0 ] || fail "probing counted requests"

# What the running process has.
pid="$(podman inspect --format '{{.State.Pid}}' "$container")"
status_field() { awk -v key="$1:" '$1 == key { $1 = ""; sub(/^ /, ""); print }' "/proc/$pid/status"; }
checks=(
    "Uid|65534 65534 65534 65534"
    "Gid|65534 65534 65534 65534"
    "CapEff|0000000000000000"
    "CapPrm|0000000000000000"
    "CapBnd|0000000000000000"
    "NoNewPrivs|1"
    "Seccomp|2"
)
for check in "${checks[@]}"; do
    [ "$(status_field "${check%%|*}")" = "${check#*|}" ] || fail "${check%%|*} is '$(status_field "${check%%|*}")', not '${check#*|}'"
done
root_options="$(awk '$5 == "/" { print $6 }' "/proc/$pid/mountinfo")"
[[ ",$root_options," == *,ro,* ]] || fail "the root is mounted $root_options, not read-only"
echo "the process: uid and gid 65534, no capabilities, NoNewPrivs, seccomp filter, root mounted $root_options, threads: $(status_field Threads) under a limit of $cpus CPU"

# The memory cgroup (v1 on these machines, v2 elsewhere) holds the limit.
cgroup="$(awk -F: '$2 == "memory" || $2 == "" { print $3 }' "/proc/$pid/cgroup" | head -1)"
memory_file() { # memory_file V1NAME V2NAME: the path that exists, or nothing
    local v1="/sys/fs/cgroup/memory$cgroup/$1" v2="/sys/fs/cgroup$cgroup/$2"
    if [ -f "$v1" ]; then echo "$v1"; elif [ -f "$v2" ]; then echo "$v2"; fi
}
limit_file="$(memory_file memory.limit_in_bytes memory.max)"
peak_file="$(memory_file memory.max_usage_in_bytes memory.peak)"
if [ -n "$limit_file" ]; then
    [ "$(cat "$limit_file")" = $((limit_mib << 20)) ] || fail "the cgroup's memory limit is $(cat "$limit_file"), not ${limit_mib} MiB"
    echo "memory cgroup limit: $limit_mib MiB ($limit_file)"
else
    echo "no memory cgroup is visible here: the limit is checked against the process's peak RSS only"
fi
kib() { status_field "$1" | awk '{ print $1 }'; }
idle_kib="$(kib VmRSS)"

# Ordinary traffic first: 1,000 requests to /Hello, 100 at a time.
for ((i = 0; i < 1000; i++)); do printf 'url = "http://127.0.0.1:8085/Hello"\noutput = "/dev/null"\n'; done >"$work/hello.cfg"
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000 / hz) }' "/proc/$pid/stat"; }
cpu_before="$(cpu_ms)"
codes="$(curl -s --no-progress-meter --parallel --parallel-max 100 --max-time 10 -w '%{http_code}\n' -K "$work/hello.cfg" | sort | uniq -c | tr -s ' ')"
[ "$codes" = " 1000 500" ] || fail "of 1000 requests to /Hello: $codes"
traffic_kib="$(kib VmHWM)"
echo "1,000 /Hello: $(($(cpu_ms) - cpu_before)) ms of CPU"

# Hostile clients, as many as the descriptors allow (at most 2,000).
budget=$((descriptors - 100))
((budget > 2000)) && budget=2000
held=$((budget * 7 / 10))
large=$((budget * 2 / 10))
targets=$((budget - held - large))
echo "hostile clients: $held unfinished 60 KiB headers, $large unfinished 1 MB headers, $targets 1 MB targets never read"
started=$(date +%s%N)
result="$(node "$here/kubernetes/hostile_clients.mjs" 8085 "$held" "$large" "$targets" 2000)"
echo "after $((($(date +%s%N) - started) / 1000000)) ms: $result"
[ "$(jq .connected <<<"$result")" -ge $((budget * 9 / 10)) ] || fail "the clients could not connect: $result"

running="$(podman inspect --format '{{.State.Running}} {{.State.OOMKilled}}' "$container")"
[ "$running" = "true false" ] || fail "the container is not running (running, OOM-killed: $running): $(podman logs "$container" 2>&1 | tail -5)"
wait_for 10 scrape >/dev/null || fail "the probe does not answer after the attack"
[ "$(sample_value "$(scrape)" vantrel_requests_total)" = 1000 ] || fail "the hostile clients were counted"
peak_kib="$(kib VmHWM)"
echo "memory: idle RSS $idle_kib KiB, peak RSS $traffic_kib KiB after 1,000 /Hello (100 at a time), $peak_kib KiB under attack; request ${request_mib} MiB, limit ${limit_mib} MiB"
((peak_kib < limit_mib * 1024)) || fail "peak RSS $peak_kib KiB reached the limit of $limit_mib MiB"
if [ -n "$peak_file" ]; then
    echo "memory cgroup peak (RSS and page cache, kernel buffers): $(($(cat "$peak_file") >> 20)) MiB"
fi

# Termination as the kubelet does it: the pre-stop sleep, then the image's
# stop signal (SIGQUIT, the graceful stop), all within the grace period. Meanwhile a stand-in for a node that has not yet
# applied the removal of the pod from the endpoints keeps opening a new
# connection for each /Hello, 20 a second, until it has: that delay is
# chosen here (2 s), not measured, since no cluster runs here. With the
# manifest's sleep nothing may fail; with the stop signal at once, as
# without the hook, the requests of that delay are refused: the service's
# port closes as its graceful stop begins.
pre_stop="$(field .lifecycle.preStop.sleep.seconds)"
grace="$(field .pod.terminationGracePeriodSeconds)"
endpoints_delay=2
((pre_stop > endpoints_delay && grace > pre_stop)) || fail "pre-stop sleep $pre_stop s, grace period $grace s"
routed_clients() { # routed_clients FILE: /Hello on new connections for $endpoints_delay s, one status a line
    local until=$((SECONDS + endpoints_delay))
    while ((SECONDS < until)); do
        curl -s -o /dev/null -w '%{http_code}\n' --max-time 2 "$service_url/Hello" >>"$1" || true
        sleep 0.05
    done
}
terminate() { # terminate CONTAINER SLEEP: prints the milliseconds from the stop signal to the exit
    local stopping
    sleep "$2"
    stopping=$(date +%s%N)
    podman stop --time $((grace - $2)) "$1" >/dev/null
    echo $((($(date +%s%N) - stopping) / 1000000))
}
tally() { sort "$1" | uniq -c | awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }'; }
deleted=$(date +%s%N)
routed_clients "$work/with-sleep" &
routing=$!
stop_ms="$(terminate "$container" "$pre_stop")"
wait "$routing"
terminated_ms=$((($(date +%s%N) - deleted) / 1000000))
status="$(podman inspect --format '{{.State.ExitCode}}' "$container")"
echo "termination with the pre-stop sleep of $pre_stop s: the clients of the first $endpoints_delay s got $(tally "$work/with-sleep");" \
    "SIGQUIT ended it in $stop_ms ms (status $status), $terminated_ms ms after the deletion, within the grace period of $grace s"
[ "$status" = 0 ] || fail "the container ended with status $status, not 0 (the graceful stop)"
((terminated_ms < grace * 1000)) || fail "the termination took $terminated_ms ms, past the grace period of $grace s"
[ "$(sort -u "$work/with-sleep")" = 500 ] || fail "requests failed while the pod was leaving the endpoints: $(tally "$work/with-sleep")"

podman run -d --name "$container-again" "${options[@]}" "$image" >/dev/null
wait_for 20 scrape >/dev/null || fail "the second container does not answer its probe"
routed_clients "$work/without-sleep" &
routing=$!
stop_ms="$(terminate "$container-again" 0)"
wait "$routing"
echo "termination without the sleep: SIGQUIT ended it in $stop_ms ms; the clients of the same $endpoints_delay s got $(tally "$work/without-sleep")"
grep -qx 000 "$work/without-sleep" || fail "without the sleep no request failed: the stand-in for the endpoints does not show the fault"
echo "PASS"
