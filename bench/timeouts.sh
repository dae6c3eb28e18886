#!/usr/bin/env bash
# When the header-read time-out (5 s) and the idle time-out (60 s) close a
# connection, in wall time, while the server is starved of CPU; the service
# and one nginx worker (client_header_timeout 5s, keepalive_timeout 60s)
# side by side under the same schedule:
#   none   nothing else runs: the baseline
#   quota  each server in a cgroup (v1) of its own with a CPU quota of 10 %
#          in a 1 s period, together with a busy process
#   idle   the servers at idle priority (SCHED_IDLE) beside a busy process
#          per core
#   stop   the servers stopped (SIGSTOP) 2 s in every 2.1 s
# For each server and schedule, TIMEOUTS_SAMPLES connections that send
# nothing and as many that send one GET /metrics, read the answer and stay
# silent, opened TIMEOUTS_STAGGER s apart: the seconds from the connection's
# start (header) or from the end of its answer (idle) until the server
# closed it, as its client saw it. A close that has not come after
# TIMEOUTS_CAP s is shown as "> CAP".
# Then the wake-ups of each idle server holding TIMEOUTS_IDLE idle
# keep-alive connections: its epoll_wait/epoll_pwait/epoll_pwait2 calls
# (strace -c) and its threads' voluntary context switches, a second, over
# TIMEOUTS_WAKE_SECONDS each, once every connection has had its answer.
#
#   bash bench/timeouts.sh [SERVER_BINARY]   (default: the Release build's)
#
# Settings (environment):
#   TIMEOUTS_SCHEDULES    schedules, run in this order     ("none quota idle stop")
#   TIMEOUTS_SAMPLES      connections of each kind a case  (3)
#   TIMEOUTS_STAGGER      seconds between their starts     (0.7)
#   TIMEOUTS_CAP          longest wait for a close, s      (200)
#   TIMEOUTS_IDLE         idle connections for wake-ups    (10000)
#   TIMEOUTS_WAKE_SECONDS seconds of each wake-up count    (10)
#   BENCH_OUT             where timeouts.tsv goes          (bench/results)
set -euo pipefail
# The binary is passed on through the environment: bench_setup starts this
# script again in a network namespace, without its arguments.
if [ -n "${1:-}" ]; then
    TIMEOUTS_SERVER=$(realpath "$1")
    export TIMEOUTS_SERVER
fi
cd "$(dirname "$0")/.."
export LC_ALL=C

schedules=${TIMEOUTS_SCHEDULES:-"none quota idle stop"}
samples=${TIMEOUTS_SAMPLES:-3}
stagger=${TIMEOUTS_STAGGER:-0.7}
cap=${TIMEOUTS_CAP:-200}
idleConns=${TIMEOUTS_IDLE:-10000}
wakeSeconds=${TIMEOUTS_WAKE_SECONDS:-10}
out=${BENCH_OUT:-bench/results}
servicePort=8085 # fixed in the service
nginxPort=18086
servers=(vantrel nginx)
declare -A ports=([vantrel]=$servicePort [nginx]=$nginxPort)

source tests/system/helpers.sh
bench_setup vantrel idle_clients
serverBin=${TIMEOUTS_SERVER:-$PWD/$build/vantrel}
[ -x "$serverBin" ] || fail "no server binary at $serverBin"
cgroups=()
# The cgroups can only go once the processes in them have.
removeCgroups() {
    local dir
    for dir in "${cgroups[@]}"; do
        for _ in $(seq 50); do
            rmdir "$dir" 2>/dev/null && break
            sleep 0.1
        done
    done
    cgroups=()
}
trap 'stop_started; removeCgroups; rm -rf "$work"' EXIT
table="$out/timeouts.tsv"
printf 'schedule\tserver\tkind\tsample\tseconds\n' >"$table"

# startServer NAME [COMMAND...]: the server NAME run under COMMAND (chrt,
# say); sets pids[NAME] to its processes (nginx: the master and its worker).
declare -A pids
startServer() {
    local name=$1 dir="$work/nginx"
    shift
    wait_port_free "${ports[$name]}"
    if [ "$name" = vantrel ]; then
        "$@" "$serverBin" >"$work/vantrel.out" 2>&1 &
    else
        write_nginx_conf "$nginxPort" 1 ok
        sed -i '/^http {/a\    client_header_timeout 5s;' "$dir/nginx.conf"
        grep -q 'keepalive_timeout 60s;' "$dir/nginx.conf" || fail "nginx.conf keeps connections other than 60 s"
        "$@" "${nginx_command[@]}" &
    fi
    started_pids+=("$!")
    wait_answers "${ports[$name]}" "$!"
    pids[$name]="$! $(pgrep -P "$!" | paste -sd' ' || true)"
}

# busy: a process that spins on a CPU; sets busyPid.
busy() {
    yes >/dev/null &
    busyPid=$!
    started_pids+=("$busyPid")
}

# intoQuota NAME PID...: a cgroup of its own under the cpu controller with
# 10 % of a CPU in a 1 s period, holding the processes PID.
intoQuota() {
    local dir="/sys/fs/cgroup/cpu/vantrel-timeouts-$$-$1" pid
    shift
    mkdir "$dir" || fail "cannot make the cgroup $dir"
    cgroups+=("$dir")
    echo 1000000 >"$dir/cpu.cfs_period_us"
    echo 100000 >"$dir/cpu.cfs_quota_us"
    for pid in "$@"; do echo "$pid" >"$dir/cgroup.procs"; done
}

# stopper SECONDS PID...: stops the processes 2 s in every 2.1 s for at most
# SECONDS; lets them go on when it ends or is stopped itself.
stopper() {
    local end=$((SECONDS + $1))
    shift
    stopped=("$@")
    nap=
    trap 'kill "$nap" 2>/dev/null; kill -CONT "${stopped[@]}" 2>/dev/null; exit 0' TERM
    while ((SECONDS < end)); do
        kill -STOP "${stopped[@]}"
        sleep 2 &
        nap=$!
        wait "$nap"
        kill -CONT "${stopped[@]}"
        sleep 0.1 &
        nap=$!
        wait "$nap"
    done
    kill -CONT "${stopped[@]}" 2>/dev/null
}

# probe PORT KIND: a connection to 127.0.0.1:PORT that sends nothing (KIND
# header) or sends one GET /metrics, reads its answer and then nothing
# (KIND idle). Prints the seconds from the connection's start, or from the
# end of the answer, until the server closed it; "-" when it has not after
# $cap s, "failed" when the answer did not come.
probe() {
    local port=$1 kind=$2 fd line length=0 start end status
    exec {fd}<>"/dev/tcp/127.0.0.1/$port" || {
        echo failed
        return
    }
    start=$EPOCHREALTIME
    if [ "$kind" = idle ]; then
        printf 'GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&"$fd"
        while IFS= read -r -t "$cap" -u "$fd" line; do
            line=${line%$'\r'}
            [ -n "$line" ] || break
            [[ ${line,,} != content-length:* ]] || length=$((${line#*:}))
        done
        if [ -n "$line" ] || ! read -r -N "$length" -t "$cap" -u "$fd" line; then
            echo failed
            return
        fi
        start=$EPOCHREALTIME
    fi
    # read fails at the end of the stream or a reset (1) and when its time
    # is up (above 128); anything the server sends first is read past.
    while :; do
        status=0
        IFS= read -r -t "$(awk -v s="$start" -v now="$EPOCHREALTIME" -v cap="$cap" \
            'BEGIN { r = cap - (now - s); print (r > 0 ? r : 0.001) }')" -u "$fd" line || status=$?
        ((status == 0)) || break
    done
    end=$EPOCHREALTIME
    exec {fd}>&-
    if ((status > 128)); then
        echo -
    else
        awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", e - s }'
    fi
}

# runCase SCHEDULE: both servers under SCHEDULE, their probes side by side.
runCase() {
    local schedule=$1 name i kind wrapper=() extra=() probes=()
    [ "$schedule" != idle ] || wrapper=(chrt -i 0)
    for name in "${servers[@]}"; do startServer "$name" "${wrapper[@]}"; done
    case "$schedule" in
        none) ;;
        quota)
            for name in "${servers[@]}"; do
                busy
                extra+=("$busyPid")
                # shellcheck disable=SC2086 # a list of process ids
                intoQuota "$name" ${pids[$name]} "$busyPid"
            done
            ;;
        idle)
            for _ in $(seq "$(nproc)"); do
                busy
                extra+=("$busyPid")
            done
            ;;
        stop)
            # shellcheck disable=SC2086
            stopper $((3 * cap + 30)) ${pids[vantrel]} ${pids[nginx]} &
            extra+=("$!")
            started_pids+=("$!")
            ;;
        *) fail "unknown schedule $schedule" ;;
    esac
    for i in $(seq "$samples"); do
        for name in "${servers[@]}"; do
            for kind in header idle; do
                probe "${ports[$name]}" "$kind" >"$work/$schedule-$name-$kind-$i" &
                probes+=("$!")
                started_pids+=("$!")
            done
        done
        ((i == samples)) || sleep "$stagger"
    done
    for i in "${probes[@]}"; do wait "$i" || true; done
    # Newest first: the stopper lets the servers go on before they are
    # asked to end.
    for ((i = ${#extra[@]} - 1; i >= 0; i--)); do stop_pid "${extra[i]}"; done
    # nginx's master stops its worker.
    for name in "${servers[@]}"; do stop_pid "${pids[$name]%% *}"; done
    removeCgroups
    for name in "${servers[@]}"; do
        for kind in header idle; do
            for i in $(seq "$samples"); do
                printf '%s\t%s\t%s\t%s\t%s\n' "$schedule" "$name" "$kind" "$i" \
                    "$(cat "$work/$schedule-$name-$kind-$i")" >>"$table"
            done
        done
        printRow "$schedule" "$name"
    done
}

# printRow SCHEDULE SERVER: the samples of both kinds with their median and
# maximum, from the table.
printRow() {
    awk -F'\t' -v schedule="$1" -v server="$2" -v cap="$cap" '
        function cell(v) { return v == "-" ? "> " cap : v }
        function summary(kind,   n, i, j, t, v, list) {
            n = 0
            for (i = 1; i <= count[kind]; i++) {
                v = value[kind, i]
                list = list (i > 1 ? " " : "") cell(v)
                if (v == "failed") continue
                sorted[++n] = (v == "-" ? cap + 1e6 : v + 0)
            }
            for (i = 2; i <= n; i++)
                for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) {
                    t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
                }
            if (n == 0) return sprintf("%-24s %8s %8s", list, "-", "-")
            med = n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
            return sprintf("%-24s %8s %8s", list, med > cap ? "> " cap : sprintf("%.2f", med),
                sorted[n] > cap ? "> " cap : sprintf("%.2f", sorted[n]))
        }
        $1 == schedule && $2 == server {
            value[$3, ++count[$3]] = $5
        }
        END {
            printf "%-9s %-8s %s | %s\n", schedule, server, summary("header"), summary("idle")
        }' "$table"
}

# voluntarySwitches PID...: the voluntary context switches of every thread
# of the processes, summed.
voluntarySwitches() {
    local pid
    for pid in "$@"; do cat /proc/"$pid"/task/*/status; done |
        awk '/^voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# countWakeups NAME: NAME, fresh and with $idleConns idle keep-alive
# connections, asleep: its epoll waits and voluntary switches a second.
countWakeups() {
    local name=$1 before after calls pid traced=()
    startServer "$name"
    start_idle_clients "${ports[$name]}" "$idleConns" $((wakeSeconds * 2 + 60)) "$name"
    grep -q '^ready' "$work/idle.out" || fail "$name: idle_clients did not have every answer in a minute"
    # Every answer is written before its client reads it; a moment more
    # and only the idle connections are left.
    sleep 1
    # shellcheck disable=SC2086
    before=$(voluntarySwitches ${pids[$name]})
    sleep "$wakeSeconds"
    # shellcheck disable=SC2086
    after=$(voluntarySwitches ${pids[$name]})
    for pid in ${pids[$name]}; do traced+=(-p "$pid"); done
    timeout -s INT "$wakeSeconds" strace -f -c -e trace=epoll_wait,epoll_pwait,epoll_pwait2 \
        -o "$work/strace-$name" "${traced[@]}" >/dev/null 2>&1 || true
    calls=$(awk '$NF == "total" { print $4 }' "$work/strace-$name")
    printf '%-8s %11d %19.1f %19.1f\n' "$name" "$idleConns" \
        "$(awk -v c="${calls:-0}" -v s="$wakeSeconds" 'BEGIN { print c / s }')" \
        "$(awk -v d="$((after - before))" -v s="$wakeSeconds" 'BEGIN { print d / s }')"
    printf 'wakeups\t%s\t%s\t%s\t%s\n' "$name" epoll_waits_per_s "$idleConns" \
        "$(awk -v c="${calls:-0}" -v s="$wakeSeconds" 'BEGIN { print c / s }')" >>"$table"
    stop_pid "$idle_client"
    stop_pid "${pids[$name]%% *}"
}

echo "== machine: $(nproc) cores, kernel $(uname -r); server $serverBin"
echo "== $samples connections of each kind per case, $stagger s apart; waits capped at $cap s"
echo "== seconds until the server closed: a silent connection (header, 5 s) and one idle after its answer (idle, 60 s)"
printf '%-9s %-8s %-24s %8s %8s | %-24s %8s %8s\n' schedule server "header samples" median max \
    "idle samples" median max
runStart=$SECONDS
for schedule in $schedules; do
    runCase "$schedule"
done
echo "== wake-ups of the idle server, over $wakeSeconds s each"
printf '%-8s %11s %19s %19s\n' server connections "epoll waits/s" "vol. switches/s"
for name in "${servers[@]}"; do countWakeups "$name"; done
echo "== $((SECONDS - runStart)) s; samples in $table"
