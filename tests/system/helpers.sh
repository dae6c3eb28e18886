# Helpers shared by the system tests (sourced, not run): run the real binary
# on its port 8085, stop by process id whatever a test started, bounded waits.

readonly service_url="http://127.0.0.1:8085"
started_pids=()

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Stops every process this test started, newest first: SIGTERM, then SIGKILL
# after 5 s. Installed as the EXIT trap, so it runs on failure too.
stop_started() {
    local i pid
    for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
        pid="${started_pids[i]}"
        kill "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

# Retries a command every 0.2 s until it succeeds or the seconds run out.
wait_for() {
    local seconds="$1"
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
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
