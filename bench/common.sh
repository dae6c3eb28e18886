# Shared by the bench scripts (sourced, not run). Builds what the caller
# names in $targets into build-bench, moves into a private network namespace
# where the system allows one (another copy of the service, a test run say,
# cannot hold port 8085 there, and no other traffic shares our loopback),
# raises the open-file limit, gives waitAnswers, waitPortFree and
# startIdleClients, and stops
# every process the caller adds to $pids, by its id, when the script ends.
build=build-bench

if [ -z "${BENCH_IN_NETNS:-}" ]; then
    bash scripts/install-deps.sh bench
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCHMARKS=ON -DVANTREL_TESTS=OFF >/dev/null
    # shellcheck disable=SC2086  # $targets is a list
    cmake --build "$build" -j"$(nproc)" --target $targets >/dev/null
    if unshare -n true 2>/dev/null; then
        exec env BENCH_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0"' "$0"
    fi
fi

# 10,000 connections on each side, plus wrk's and the servers' own files.
ulimit -n 20000
mkdir -p "$out"
work=$(mktemp -d)

# splitCores: the last core for the servers ($serverCpu), the others for the
# client ($clientCpus); ends the caller where there are fewer than two.
splitCores() {
    local cores
    cores=$(nproc)
    if [ "$cores" -lt 2 ]; then
        echo "$(basename "$0") needs 2 cores: one for the server, the others for the client" >&2
        exit 1
    fi
    serverCpu=$((cores - 1))
    clientCpus="0-$((cores - 2))"
    echo "== machine: $cores cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), kernel $(uname -r)"
}

# waitAnswers PORT PID: waits, bounded, until the server PID answers /metrics.
waitAnswers() {
    local port=$1 pid=$2
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || {
            echo "server $pid ended at start" >&2
            exit 1
        }
        curl -sf -o /dev/null "http://127.0.0.1:$port/metrics" && return 0
        sleep 0.1
    done
    echo "nothing answers on $port" >&2
    exit 1
}

# waitPortFree PORT: waits, bounded, until nothing listens on PORT.
waitPortFree() {
    local port=$1
    for _ in $(seq 120); do
        [ -z "$(ss -Hltn "sport = :$port")" ] && return 0
        sleep 0.5
    done
    echo "port $port stays busy" >&2
    exit 1
}

# startIdleClients PORT COUNT BATCH LABEL: opens COUNT keep-alive
# connections to PORT with idle_clients (BATCH at a time) and waits, up to a
# minute, until each has had its answer and stays idle; the client's pid is
# left in $idleClient (and in $pids).
startIdleClients() {
    "$build/bench/idle_clients" "$1" "$2" "$3" >"$work/idle.out" &
    idleClient=$!
    pids+=("$idleClient")
    for _ in $(seq 600); do
        grep -q '^ready' "$work/idle.out" && return 0
        kill -0 "$idleClient" 2>/dev/null || {
            echo "idle_clients failed against $4" >&2
            exit 1
        }
        sleep 0.1
    done
}

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
