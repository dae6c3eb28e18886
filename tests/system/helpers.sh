# The shell library of the system tests and the benchmarks (sourced, not run):
# run the real binary on its port 8085, stop by process id whatever a script
# started, bounded waits, a process's memory and CPU time, instructions per
# request under callgrind, and the benchmarks' build and network namespace.

readonly service_url="http://127.0.0.1:8085"
started_pids=()

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# wait_for [--while PID] SECONDS COMMAND...: retries COMMAND every 0.2 s
# until it succeeds (status 0), the seconds run out (1) or, with --while,
# process PID has ended (2).
wait_for() {
    local pid=""
    if [ "$1" = --while ]; then
        pid="$2"
        shift 2
    fi
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || return 2
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

gone() { ! kill -0 "$1" 2>/dev/null; }

# stop_pid PID [SECONDS [SIGNAL]]: sends SIGNAL (TERM) to process PID, waits
# up to SECONDS (5) for it to end, kills it if it has not, and collects it if
# it is a child; it leaves started_pids.
stop_pid() {
    local pid="$1" seconds="${2:-5}" signal="${3:-TERM}" kept=() other
    if kill -s "$signal" "$pid" 2>/dev/null && ! wait_for "$seconds" gone "$pid"; then
        kill -9 "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
    for other in "${started_pids[@]}"; do [ "$other" = "$pid" ] || kept+=("$other"); done
    started_pids=("${kept[@]}")
}

# Stops every process this test started, newest first. Installed as the EXIT
# trap, so it runs on failure too.
stop_started() {
    while ((${#started_pids[@]} > 0)); do stop_pid "${started_pids[-1]}"; done
}

# stop_tree PID: sends SIGTERM to process PID and every process under it,
# without waiting.
stop_tree() {
    local child
    for child in $(pgrep -P "$1"); do stop_tree "$child"; done
    kill "$1" 2>/dev/null || true
}

# Fetches the service's /metrics body to stdout.
scrape_service() {
    curl -sf --max-time 5 "$service_url/metrics"
}

port_free() {
    ! curl -s --max-time 2 -o /dev/null "$service_url/"
}

# True when the service serves /metrics with all three counters at zero.
serves_zero_counters() {
    [ "$(scrape_service 2>/dev/null | grep -v '^#' | tr '\n' ' ')" = \
        "vantrel_requests_total 0 vantrel_errors_total 0 vantrel_duration_total 0 " ]
}

# True when the socket listening on port 8085 (hex 1F95) belongs to process
# $1 or to a child of it (the binary run under strace), not to another run.
listens_here() {
    local pids inodes pid inode
    pids="$1 $(cat /proc/"$1"/task/*/children 2>/dev/null)"
    inodes="$(awk '$2 ~ /:1F95$/ && $4 == "0A" { print $10 }' /proc/net/tcp /proc/net/tcp6)"
    for pid in $pids; do
        for inode in $inodes; do
            ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "socket:\[$inode\]" && return 0
        done
    done
    return 1
}

# Starts the command "$@" (the binary, or a command that runs it) with its
# output in the file $output, and waits until it serves zero counters.
# Sets service_pid to the process started. Other runs on this machine may
# hold port 8085 for a while: wait for it, and start again (3 tries) if one
# takes it first.
start_service() {
    local output="$1"
    shift
    local attempt
    for attempt in 1 2 3; do
        wait_for 60 port_free || fail "port 8085 is still served by another process after 60 s"
        "$@" >"$output" 2>&1 &
        service_pid=$!
        started_pids+=("$service_pid")
        if wait_for 20 serves_zero_counters && wait_for 5 listens_here "$service_pid"; then
            return 0
        fi
        echo "attempt $attempt: the service did not come up serving zero counters:" >&2
        cat "$output" >&2
        echo >&2
        stop_started
        started_pids=()
    done
    fail "the service did not start in 3 attempts"
}

# Sends n GET /Hello requests one after another; each must answer 500.
drive_hello() {
    local n="$1" i code
    for ((i = 0; i < n; i++)); do
        code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$service_url/Hello")"
        [ "$code" = 500 ] || fail "request $i to /Hello answered '$code', not 500"
    done
}

# The value of one sample line of an exposition body.
sample_value() {
    awk -v name="$2" '$1 == name { print $2 }' <<<"$1"
}

# The open-file limit a container may be given here: podman cannot raise
# it beyond this process's hard limit (no CAP_SYS_RESOURCE on these
# machines), and 20,000 is all any test needs.
container_nofile() {
    local hard
    hard="$(ulimit -Hn)"
    if [ "$hard" = unlimited ] || ((hard > 20000)); then hard=20000; fi
    echo "$hard"
}

# Milliseconds since $1, a time in nanoseconds (date +%s%N).
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# The value of KEY=value in FILE (a client's line of results).
value_of() {
    grep -o "\b$1=[^ ]*" "$2" | cut -d= -f2
}

# The resident set of a process and its children, in KiB; 0 once it has gone.
rss_kib() {
    local total=0 pid kib
    for pid in "$1" $(pgrep -P "$1" || true); do
        kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
        total=$((total + ${kib:-0}))
    done
    echo "$total"
}

# CPU time in clock ticks, "user system", of a process (all its threads) and
# its children: a server's own cost, which a shared machine's noise moves far
# less than its throughput. The split shows how much of it is the server's
# code (user) and how much the kernel's work for its sockets (system).
cpu_ticks() {
    local user=0 system=0 pid u s
    for pid in "$1" $(pgrep -P "$1" || true); do
        read -r u s < <(awk '{print $14, $15}' "/proc/$pid/stat")
        user=$((user + u))
        system=$((system + s))
    done
    echo "$user $system"
}

# cpu_ns PID: CPU time in nanoseconds of process PID (all its threads) and
# its children (nginx's worker), from the scheduler's own accounting, finer
# than cpu_ticks' clock ticks.
cpu_ns() {
    local process
    for process in "$1" $(pgrep -P "$1" || true); do
        cat /proc/"$process"/task/*/schedstat 2>/dev/null || true
    done | awk '{ total += $1 } END { printf "%.0f\n", total }'
}

# count_instructions PROFILE BINARY CLIENT PATH REQUESTS CONNECTIONS [CPU]:
# the instructions one run of the service BINARY executes, counted by
# callgrind (its profile left in PROFILE), while CLIENT (keepalive_client)
# sends REQUESTS requests to PATH on CONNECTIONS keep-alive connections to
# port 8085. With CPU, the service and the client share that one CPU: the
# service then runs one event loop and each request arrives while it waits,
# so every request takes the same path. Runs where port 8085 is free (a
# network namespace of the caller's own).
count_instructions() {
    local profile=$1 binary=$2 client=$3 path=$4 requests=$5 conns=$6 pinned=()
    [ -z "${7:-}" ] || pinned=(taskset -c "$7")
    "${pinned[@]}" valgrind --tool=callgrind --callgrind-out-file="$profile" "$binary" \
        >/dev/null 2>"$profile.log" &
    local service=$!
    started_pids+=("$service")
    wait_for --while "$service" 30 curl -sf -o /dev/null "http://127.0.0.1:8085/metrics" || true
    # Callgrind writes its profile as the service exits. Callers run this in
    # a subshell, whose exit stops nothing: the service is stopped here.
    if ! "${pinned[@]}" "$client" 8085 "$path" "$requests" "$conns" >/dev/null; then
        stop_pid "$service" 60
        fail "the service did not answer $requests requests to $path: $(cat "$profile.log")"
    fi
    stop_pid "$service" 60
    awk '/^totals:/ {print $2}' "$profile"
}

# The benchmarks' start (bench/*.sh, from the repository's root): builds the
# targets named as arguments into build-bench, moves into a private network
# namespace where the system allows one (another copy of the service, a test
# run say, cannot hold port 8085 there, and no other traffic shares our
# loopback), raises the open-file limit, makes $out (the caller's) and a
# scratch directory $work, and at exit stops every process in started_pids
# and removes $work.
bench_setup() {
    build="build-bench"
    export CCACHE_BASEDIR="$PWD"
    if [ -z "${BENCH_IN_NETNS:-}" ]; then
        bash scripts/install-deps.sh bench
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCHMARKS=ON -DVANTREL_TESTS=OFF \
            -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
        cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
        if unshare -n true 2>/dev/null; then
            exec env BENCH_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0"' "$0"
        fi
    fi
    # 10,000 connections on each side, plus wrk's and the servers' own files.
    ulimit -n 20000
    mkdir -p "$out"
    work=$(mktemp -d)
    trap 'stop_started; rm -rf "$work"' EXIT
}

# write_nginx_conf PORT WORKERS BODY [TEMPLATE]: TEMPLATE (bench/nginx.conf)
# filled in for a fresh prefix, $work/nginx, with WORKERS workers serving
# BODY on /metrics; the command that runs it is left in the array
# nginx_command.
write_nginx_conf() {
    local dir="$work/nginx" conf body=${3//$'\n'/\\n}
    rm -rf "$dir"
    mkdir -p "$dir"
    conf=$(<"${4:-bench/nginx.conf}")
    conf=${conf//@DIR@/$dir}
    conf=${conf//@PORT@/$1}
    conf=${conf//@BODY@/$body}
    conf=${conf//@WORKERS@/$2}
    printf '%s\n' "$conf" >"$dir/nginx.conf"
    nginx_command=(nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf")
}

# split_cores: the last core for the servers ($serverCpu), the others for the
# client ($clientCpus); ends the caller where there are fewer than two.
split_cores() {
    local cores
    cores=$(nproc)
    [ "$cores" -ge 2 ] || fail "$(basename "$0") needs 2 cores: one for the server, the others for the client"
    serverCpu=$((cores - 1))
    clientCpus="0-$((cores - 2))"
    echo "== machine: $cores cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), kernel $(uname -r)"
}

answers_metrics() { curl -sf -o /dev/null "http://127.0.0.1:$1/metrics"; }

# wait_answers PORT PID [SECONDS]: waits, SECONDS (10) at most, until the
# server PID answers /metrics on PORT.
wait_answers() {
    local status=0
    wait_for --while "$2" "${3:-10}" answers_metrics "$1" || status=$?
    case $status in
        0) ;;
        2) fail "server $2 ended at start" ;;
        *) fail "nothing answers on $1" ;;
    esac
}

port_unused() { [ -z "$(ss -Hltn "sport = :$1")" ]; }

# wait_port_free PORT: waits, a minute at most, until nothing listens on PORT.
wait_port_free() {
    wait_for 60 port_unused "$1" || fail "port $1 stays busy"
}

# start_server PORT LOG COMMAND...: starts COMMAND once nothing listens on
# PORT, its output in the file LOG (-: this script's own), and waits until it
# answers /metrics there. Sets `started` to its process id, which
# started_pids keeps too.
start_server() {
    local port=$1 log=$2
    shift 2
    wait_port_free "$port"
    if [ "$log" = - ]; then
        "$@" &
    else
        "$@" >"$log" 2>&1 &
    fi
    started=$!
    started_pids+=("$started")
    wait_answers "$port" "$started"
}

# start_idle_clients PORT COUNT BATCH LABEL: opens COUNT keep-alive
# connections to PORT with idle_clients (BATCH at a time) and waits, up to a
# minute, until each has had its answer and stays idle; ends the caller when
# they are not. The client's pid is left in $idle_client (and in
# started_pids).
start_idle_clients() {
    local status=0
    "$build/bench/idle_clients" "$1" "$2" "$3" >"$work/idle.out" &
    idle_client=$!
    started_pids+=("$idle_client")
    wait_for --while "$idle_client" 60 grep -q '^ready' "$work/idle.out" || status=$?
    case $status in
        0) ;;
        2) fail "idle_clients failed against $4: $(cat "$work/idle.out")" ;;
        *) fail "idle_clients did not have $2 connections to $4 up within a minute: $(tail -n 3 "$work/idle.out")" ;;
    esac
}

# Makes, in directory $1, the certificates of a fleet behind TLS
# (deploy/haproxy.cfg, deploy/prometheus-fleet.yml), keys included, each
# made here for this run only: fleet-ca.pem (the fleet's CA), haproxy.pem
# (the balancer's certificate for vantrel.example.org and $2, with its
# key), prometheus.pem and prometheus.key (the scraper's client
# certificate), and intruder.pem and intruder.key (a client certificate of
# another CA).
make_fleet_pki() {
    local dir="$1" address="$2"
    (
        cd "$dir"
        key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
        ca() { # ca NAME: a self-signed CA
            key "$1"
            openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$1" \
                -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
        }
        leaf() { # leaf NAME CA EXTENSIONS: a certificate NAME signed by CA
            key "$1"
            openssl req -new -key "$1.key" -subj "/CN=$1" |
                openssl x509 -req -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -out "$1.pem" \
                    -extfile <(printf '%s\n' "${@:3}") 2>/dev/null
        }
        ca fleet-ca
        ca other-ca
        leaf haproxy fleet-ca "subjectAltName=DNS:vantrel.example.org,IP:$address" extendedKeyUsage=serverAuth
        cat haproxy.key >>haproxy.pem
        leaf prometheus fleet-ca extendedKeyUsage=clientAuth
        leaf intruder other-ca extendedKeyUsage=clientAuth
    ) || fail "openssl could not make the certificates"
}
