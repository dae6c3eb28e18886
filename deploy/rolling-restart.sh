#!/usr/bin/env bash
# Replaces the instances behind HAProxy one at a time without losing a
# request: HAProxy stops sending an instance new requests (drain), the
# instance finishes the ones it has, keeps running long enough for
# Prometheus to scrape its last counts, and only then is restarted by
# COMMAND; once HAProxy's own health check has passed twice against the new
# process it gets traffic again, and the next one goes.
#
# The service ends at once on SIGTERM and drops what it is serving, so the
# drain must come first. A request that reaches a port closed for the
# restart is refused before any instance sees it, and HAProxy sends it
# elsewhere ("retries" with "option redispatch" in deploy/haproxy.cfg).
#
# Usage: rolling-restart.sh [OPTIONS] -- COMMAND [ARGS...]
# COMMAND runs once per server, with the server's name and address:port
# appended, on this machine; it returns once the new process runs. E.g. an
# upgrade with the package copied to each instance's host:
#   rolling-restart.sh -- sh -c 'ssh "${2%:*}" apt-get install -y /tmp/vantrel_0.1.1_amd64.deb' -
# Options:
#   --socket PATH|HOST:PORT  HAProxy's runtime API, "level admin"
#                            (default /run/haproxy/admin.sock, as in
#                            deploy/haproxy.cfg)
#   --backend NAME           the backend of the /Hello traffic (default vantrel)
#   --servers "A B ..."      only these servers, in this order (default: all)
#   --hold SECONDS           how long a drained instance keeps running before
#                            its restart: at least one scrape interval
#                            (default 20: deploy/prometheus-fleet.yml scrapes
#                            every 15 s)
#   --timeout SECONDS        the longest a drain or the health check may take
#                            (default 120)
# On any failure the server stays drained (HAProxy sends it nothing) and the
# script stops with status 1, naming it; "set server BACKEND/SERVER state
# ready" on the runtime API puts it back by hand.
# Needs socat (Debian package socat).
set -euo pipefail

socket=/run/haproxy/admin.sock
backend=vantrel
servers=""
hold=20
timeout=120
while [ $# -gt 0 ]; do
    case "$1" in
        --socket) socket="$2" && shift 2 ;;
        --backend) backend="$2" && shift 2 ;;
        --servers) servers="$2" && shift 2 ;;
        --hold) hold="$2" && shift 2 ;;
        --timeout) timeout="$2" && shift 2 ;;
        --) shift && break ;;
        *) echo "rolling-restart.sh: unknown option $1 (the command follows --)" >&2 && exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: rolling-restart.sh [OPTIONS] -- COMMAND [ARGS...]" >&2 && exit 2; }

api() { # api COMMAND: one command to HAProxy's runtime API, its answer on stdout
    local address="UNIX-CONNECT:$socket"
    [[ "$socket" == */* ]] || address="TCP:$socket"
    socat -t 5 - "$address" <<<"$1"
}
# set_server SERVER WHAT: a "set server" command, which answers nothing when it
# took effect.
set_server() {
    local answer
    answer="$(api "set server $backend/$1 $2")" || give_up "$1" "HAProxy's runtime API at $socket does not answer"
    [ -z "${answer//[[:space:]]/}" ] || give_up "$1" "set server $backend/$1 $2: $answer"
}
# A column of "show stat" (CSV) for one server of the backend.
stat_column() { # stat_column SERVER COLUMN
    api "show stat" | awk -F, -v backend="$backend" -v server="$1" -v column="$2" '
        NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) if ($i == column) c = i }
        $1 == backend && $2 == server { print $c }'
}
# "show servers state": backend, server name, address, operational state
# (2: running), port; one line per server of the backend.
servers_state() {
    api "show servers state $backend" | awk '$1 ~ /^[0-9]+$/ && NF > 18 { print $4, $5, $6, $19 }'
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
# Retries "$@" every 0.1 s for at most $timeout seconds.
within_timeout() {
    local deadline=$((SECONDS + timeout))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}
idle() { [ "$(stat_column "$1" scur)" = 0 ] && [ "$(stat_column "$1" qcur)" = 0 ]; }
running() { [ "$(servers_state | awk -v s="$1" '$1 == s { print $3 }')" = 2 ]; }
others_up() { [ -z "$(servers_state | awk -v s="$1" '$1 != s && $3 != 2')" ]; }
give_up() { # give_up SERVER WHAT
    echo "rolling-restart.sh: stopped at $1: $2" >&2
    exit 1
}

state="$(servers_state)"
[ -n "$state" ] || { echo "rolling-restart.sh: no servers in backend $backend at $socket" >&2 && exit 1; }
[ -n "$servers" ] || servers="$(awk '{ print $1 }' <<<"$state" | tr '\n' ' ')"
# Every other server must be up first: the drained one's traffic goes there.
for server in $servers; do
    address="$(awk -v s="$server" '$1 == s { print $2 ":" $4 }' <<<"$state")"
    [ -n "$address" ] || { echo "rolling-restart.sh: no server $server in backend $backend" >&2 && exit 1; }
    within_timeout others_up "$server" || give_up "$server" "another server of $backend is not up"

    started=$(date +%s%N)
    set_server "$server" "state drain"
    within_timeout idle "$server" || give_up "$server" "requests still in flight after ${timeout} s; it stays drained"
    drained_ms=$(ms_since "$started")
    sleep "$hold"

    restarting=$(date +%s%N)
    "$@" "$server" "$address" || give_up "$server" "the command failed with status $?; it stays drained"
    restart_ms=$(ms_since "$restarting")
    # Marked down, the server needs "rise" passing checks, all of them
    # against the new process, before it counts as up.
    set_server "$server" "health down"
    checking=$(date +%s%N)
    within_timeout running "$server" || give_up "$server" "the health check did not pass within ${timeout} s; it stays drained"
    set_server "$server" "state ready"
    echo "$server ($address): drained in $drained_ms ms, held ${hold} s, restarted in $restart_ms ms," \
        "healthy after $(ms_since "$checking") ms, back in $(ms_since "$started") ms"
done
