#!/usr/bin/env bash
# When the header-read time-out (5 s) and the idle time-out (60 s) close a
# connection, in wall time, while the server is starved of CPU or stopped;
# the service and one nginx worker (client_header_timeout 5s,
# keepalive_timeout 60s) side by side under the same schedule:
#   none     nothing else runs: the baseline
#   quota10  each server in a cgroup (v1) of its own with a CPU quota of
#            10 % in a 1 s period, together with a busy process
#   quota1   the same with 1 %
#   idle     the servers at idle priority (SCHED_IDLE) beside a busy
#            process per core
#   stop0.9  the servers stopped (SIGSTOP) 0.9 s in every 1 s
#   stop2    2 s in every 2.1 s
#   stop10   10 s in every 10.1 s
# For each server and schedule, TIMEOUTS_SAMPLES rounds TIMEOUTS_STAGGER s
# apart, each of three connections (bench/close_probe): one that sends
# nothing (silent), one that sends its header a byte a second and never
# ends it (drip; both are cut off by the header time-out, counted from
# the accept), and one that sends one GET /metrics, reads the answer and
# stays silent (idle). A sample is the seconds from the connection's start
# (silent, drip) or from the end of its answer (idle) until the server
# closed it, as its client saw it; "> CAP" when it had not after
# TIMEOUTS_CAP s. A case meets its goal when the service's median is at
# most 1.5 times the time-out or nginx's median, whichever is later (with
# 10 ms to spare: two closes that near came in the same turn of the
# schedule).
# Then one stop of TIMEOUTS_PAUSE s (pause): before it, silent connections
# and half-sent requests are opened; during it, complete requests arrive
# (GET /Hello and GET /metrics on new connections, GET /Hello on kept-alive
# ones, the last line of a half-sent GET /metrics). The goal: the silent
# and half-sent ones closed within 1 s of SIGCONT, every complete request
# answered, and each /Hello counted in vantrel_requests_total.
# Then the wake-ups of each idle server holding TIMEOUTS_IDLE idle
# keep-alive connections: its epoll_wait/epoll_pwait/epoll_pwait2 calls
# (strace -c) and its threads' voluntary context switches, a second, over
# TIMEOUTS_WAKE_SECONDS each, once every connection has had its answer.
#
#   bash bench/timeouts.sh [SERVER_BINARY]   (default: the Release build's)
#
# Settings (environment):
#   TIMEOUTS_SCHEDULES    schedules, run in this order
#                         ("none quota10 quota1 idle stop0.9 stop2 stop10 pause")
#   TIMEOUTS_SAMPLES      rounds of connections a case     (3)
#   TIMEOUTS_STAGGER      seconds between their starts     (0.7)
#   TIMEOUTS_CAP          longest wait for a close, s      (200)
#   TIMEOUTS_PAUSE        seconds of the single stop       (30)
#   TIMEOUTS_IDLE         idle connections for wake-ups    (10000; 0: none)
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

schedules=${TIMEOUTS_SCHEDULES:-"none quota10 quota1 idle stop0.9 stop2 stop10 pause"}
samples=${TIMEOUTS_SAMPLES:-3}
stagger=${TIMEOUTS_STAGGER:-0.7}
cap=${TIMEOUTS_CAP:-200}
pause=${TIMEOUTS_PAUSE:-30}
idleConns=${TIMEOUTS_IDLE:-10000}
wakeSeconds=${TIMEOUTS_WAKE_SECONDS:-10}
out=${BENCH_OUT:-bench/results}
servicePort=8085 # fixed in the service
nginxPort=18086
servers=(vantrel nginx)
declare -A ports=([vantrel]=$servicePort [nginx]=$nginxPort)

source tests/system/helpers.sh
bench_setup vantrel idle_clients close_probe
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
printf 'schedule\tserver\tkind\tsample\toutcome\tseconds\n' >"$table"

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

# intoQuota NAME PERCENT PID...: a cgroup of its own under the cpu
# controller with PERCENT % of a CPU in a 1 s period, holding the processes
# PID.
intoQuota() {
    local dir="/sys/fs/cgroup/cpu/vantrel-timeouts-$$-$1" pid
    mkdir "$dir" || fail "cannot make the cgroup $dir"
    cgroups+=("$dir")
    echo 1000000 >"$dir/cpu.cfs_period_us"
    echo $(($2 * 10000)) >"$dir/cpu.cfs_quota_us"
    shift 2
    for pid in "$@"; do echo "$pid" >"$dir/cgroup.procs"; done
}

# stopper SECONDS STOPPED RUNNING PID...: stops the processes STOPPED s in
# every STOPPED + RUNNING s for at most SECONDS; lets them go on when it
# ends or is stopped itself.
stopper() {
    local end=$((SECONDS + $1)) stop=$2 run=$3
    shift 3
    stopped=("$@")
    nap=
    trap 'kill "$nap" 2>/dev/null; kill -CONT "${stopped[@]}" 2>/dev/null; exit 0' TERM
    while ((SECONDS < end)); do
        kill -STOP "${stopped[@]}"
        sleep "$stop" &
        nap=$!
        wait "$nap"
        kill -CONT "${stopped[@]}"
        sleep "$run" &
        nap=$!
        wait "$nap"
    done
    kill -CONT "${stopped[@]}" 2>/dev/null
}

# startProbes NAME ROUNDS STAGGER CAP KIND...: bench/close_probe against
# server NAME, its lines in $work/probe-NAME; sets probePids[NAME].
declare -A probePids
startProbes() {
    local name=$1
    "$build/bench/close_probe" "${ports[$name]}" "$4" "$3" "$2" "${@:5}" >"$work/probe-$name" &
    probePids[$name]=$!
    started_pids+=("$!")
}

# record SCHEDULE NAME: the probe's lines of server NAME into the table,
# seconds since the connection's start (or, for the pause, since $contAt).
record() {
    awk -v schedule="$1" -v server="$2" -v since="${contAt:-}" '
        $1 == "ready" { next }
        { printf "%s\t%s\t%s\t%s\t%s\t%.3f\n", schedule, server, $1, $2, $3,
            since == "" ? $4 : $5 - since }' "$work/probe-$2" >>"$table"
}

# runCase SCHEDULE: both servers under SCHEDULE, their probes side by side.
runCase() {
    local schedule=$1 name pid wrapper=() extra=()
    [ "$schedule" != idle ] || wrapper=(chrt -i 0)
    for name in "${servers[@]}"; do startServer "$name" "${wrapper[@]}"; done
    case "$schedule" in
        none) ;;
        quota*)
            for name in "${servers[@]}"; do
                busy
                extra+=("$busyPid")
                # shellcheck disable=SC2086 # a list of process ids
                intoQuota "$name" "${schedule#quota}" ${pids[$name]} "$busyPid"
            done
            ;;
        idle)
            for _ in $(seq "$(nproc)"); do
                busy
                extra+=("$busyPid")
            done
            ;;
        stop*)
            local stop=${schedule#stop} run=0.1
            # shellcheck disable=SC2086
            stopper $((2 * cap + 30)) "$stop" "$run" ${pids[vantrel]} ${pids[nginx]} &
            extra+=("$!")
            started_pids+=("$!")
            ;;
        *) fail "unknown schedule $schedule" ;;
    esac
    for name in "${servers[@]}"; do startProbes "$name" "$samples" "$stagger" "$cap" silent drip idle; done
    for name in "${servers[@]}"; do
        wait "${probePids[$name]}" || fail "close_probe against $name: $(tail -n 3 "$work/probe-$name")"
    done
    # Newest first: the stopper lets the servers go on before they are
    # asked to end.
    for ((pid = ${#extra[@]} - 1; pid >= 0; pid--)); do stop_pid "${extra[pid]}"; done
    # nginx's master stops its worker.
    for name in "${servers[@]}"; do stop_pid "${pids[$name]%% *}"; done
    # That the quota held: the periods in which each cgroup ran out of it.
    for pid in "${cgroups[@]}"; do
        echo "   ${pid##*-}: $(awk '{ v[$1] = $2 } END { printf "throttled in %d of %d periods, %.1f s in all",
            v["nr_throttled"], v["nr_periods"], v["throttled_time"] / 1e9 }' "$pid/cpu.stat")"
    done
    removeCgroups
    contAt=
    for name in "${servers[@]}"; do record "$schedule" "$name"; done
    echo "   $schedule: $((SECONDS - caseStart)) s"
}

# requestsTotal: the service's vantrel_requests_total.
requestsTotal() {
    sample_value "$(scrape_service)" vantrel_requests_total
}

# acceptQueueEmpty PORT: nothing waits in the listening socket's queue.
acceptQueueEmpty() {
    [ "$(ss -Hltn "sport = :$1" | awk '{ n += $2 } END { print n + 0 }')" = 0 ]
}

probesReady() {
    local name
    for name in "${servers[@]}"; do grep -q '^ready' "$work/probe-$name" || return 1; done
}

# runPause: both servers stopped once for $pause s, with connections open
# before the stop and requests arriving during it (see the top).
runPause() {
    local name before after stopped=()
    for name in "${servers[@]}"; do startServer "$name"; done
    before=$(requestsTotal)
    for name in "${servers[@]}"; do
        startProbes "$name" "$samples" 0 $((pause + 30)) silent half kept finish fresh scrape
    done
    wait_for 10 probesReady || fail "the pause's connections were not set up in 10 s"
    for name in "${servers[@]}"; do
        wait_for 5 acceptQueueEmpty "${ports[$name]}" || fail "$name has not accepted every connection"
    done
    # shellcheck disable=SC2206 # a list of process ids
    for name in "${servers[@]}"; do stopped+=(${pids[$name]}); done
    kill -STOP "${stopped[@]}"
    sleep 2
    for name in "${servers[@]}"; do kill -USR1 "${probePids[$name]}"; done
    sleep $((pause - 2))
    contAt=$EPOCHREALTIME
    kill -CONT "${stopped[@]}"
    for name in "${servers[@]}"; do
        wait "${probePids[$name]}" || fail "close_probe against $name: $(tail -n 3 "$work/probe-$name")"
    done
    after=$(requestsTotal)
    for name in "${servers[@]}"; do stop_pid "${pids[$name]%% *}"; done
    for name in "${servers[@]}"; do record pause "$name"; done
    contAt=
    # A row of its own: the /Hello requests sent, those answered 500, and
    # the rise of the counter.
    local counted
    counted=$(awk -F'\t' -v rose=$((after - before)) '
        $1 == "pause" && $2 == "vantrel" && ($3 == "kept" || $3 == "fresh") {
            sent++; answered += $5 == "answered-500" }
        END { printf "counted\tvantrel\thello\t%d\t%d\t%d", sent, answered, rose }' "$table")
    echo "$counted" >>"$table"
    echo "   pause: $((SECONDS - caseStart)) s"
}

# closingTable: schedule by kind, the median and longest of each server's
# samples, and the goal.
closingTable() {
    echo "== seconds until closed, median (longest) of $samples; goal: the service's median at most"
    echo "   the later of 1.5 x the time-out (header 5 s: silent, drip; idle 60 s) and nginx's median (+ 10 ms)"
    # Two closes 10 ms apart or less are one: the servers woke in the same
    # turn of the schedule (the stops leave them 0.1 s at a time).
    awk -F'\t' -v cap="$cap" -v slack=0.01 -f bench/median.awk -f <(echo '
        function value(outcome, v) { return outcome == "-" ? cap + 1e6 : v + 0 }
        function shown(v) { return v > cap ? "> " cap : sprintf("%.2f", v) }
        $1 != "pause" && $1 != "schedule" && $1 != "counted" && $1 != "wakeups" {
            key = $1 SUBSEP $3 SUBSEP $2
            if (!($1 in seen)) { seen[$1] = 1; schedules[++count] = $1 }
            if ($5 == "failed") failed[key]++
            else { n[key]++; list[key, n[key]] = value($5, $6) }
        }
        function summary(key,   i, m, longest, l) {
            if (n[key] == 0) return "-"
            for (i = 1; i <= n[key]; i++) { l[i] = list[key, i]; if (l[i] > longest) longest = l[i] }
            med[key] = median(l, n[key])
            return sprintf("%s (%s)%s", shown(med[key]), shown(longest), failed[key] ? " " failed[key] " failed" : "")
        }
        END {
            printf "%-9s %-7s %-20s %-20s %7s  %s\n", "schedule", "kind", "vantrel", "nginx", "bound", "goal"
            kinds[1] = "silent"; kinds[2] = "drip"; kinds[3] = "idle"
            for (r = 1; r <= 3 * count; r++) {
                part[1] = schedules[int((r - 1) / 3) + 1]
                part[2] = kinds[(r - 1) % 3 + 1]
                order[r] = part[1] SUBSEP part[2]
                ours = summary(order[r] SUBSEP "vantrel")
                theirs = summary(order[r] SUBSEP "nginx")
                bound = 1.5 * (part[2] == "idle" ? 60 : 5)
                if (n[order[r] SUBSEP "nginx"] && med[order[r] SUBSEP "nginx"] > bound)
                    bound = med[order[r] SUBSEP "nginx"]
                goal = n[order[r] SUBSEP "vantrel"] && !failed[order[r] SUBSEP "vantrel"] &&
                    med[order[r] SUBSEP "vantrel"] <= bound + slack ? "met" : "MISSED"
                printf "%-9s %-7s %-20s %-20s %7s  %s\n", part[1], part[2], ours, theirs, shown(bound), goal
            }
        }') "$table"
}

# pauseTable: after the single stop, per server and kind, the outcomes and
# the seconds from SIGCONT until each connection ended.
pauseTable() {
    echo "== one stop of $pause s: seconds from SIGCONT until closed or answered, median (longest);"
    echo "   goal: silent and half closed within 1 s, every request answered, each /Hello counted"
    awk -F'\t' -f bench/median.awk -f <(echo '
        $1 == "pause" {
            key = $2 SUBSEP $3
            if (!(key in seen)) { seen[key] = 1; order[++rows] = key }
            outcomes[key] = outcomes[key] (outcomes[key] == "" ? "" : " ") $5
            n[key]++; list[key, n[key]] = $6 + 0
            if ($3 == "silent" || $3 == "half") bad[key] += !($5 == "closed" && $6 <= 1)
            else bad[key] += $5 !~ /^answered-/
            # The goal is for the service; nginx is shown beside it.
            if ($2 != "vantrel") bad[key] = -1
        }
        $1 == "counted" { sent = $4; answered = $5; counted = $6 }
        END {
            printf "%-8s %-7s %-40s %-16s %s\n", "server", "kind", "outcomes", "after SIGCONT", "goal"
            for (r = 1; r <= rows; r++) {
                key = order[r]
                split(key, part, SUBSEP)
                longest = -1e9
                for (i = 1; i <= n[key]; i++) { l[i] = list[key, i]; if (l[i] > longest) longest = l[i] }
                printf "%-8s %-7s %-40s %-16s %s\n", part[1], part[2], outcomes[key],
                    sprintf("%.3f (%.3f)", median(l, n[key]), longest), bad[key] < 0 ? "-" : bad[key] ? "MISSED" : "met"
            }
            printf "vantrel: /Hello sent during the stop %d, answered 500 %d; vantrel_requests_total rose by %d: %s\n",
                sent, answered, counted, sent == answered && sent == counted ? "met" : "MISSED"
        }') "$table"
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
    printf 'wakeups\t%s\t%s\t-\t%s\t%s\n' "$name" epoll_waits_per_s "$idleConns" \
        "$(awk -v c="${calls:-0}" -v s="$wakeSeconds" 'BEGIN { print c / s }')" >>"$table"
    stop_pid "$idle_client"
    stop_pid "${pids[$name]%% *}"
}

echo "== machine: $(nproc) cores, kernel $(uname -r); server $serverBin"
echo "== $samples rounds of connections per case, $stagger s apart; waits capped at $cap s"
runStart=$SECONDS
for schedule in $schedules; do
    caseStart=$SECONDS
    if [ "$schedule" = pause ]; then runPause; else runCase "$schedule"; fi
done
closingTable
[[ " $schedules " != *" pause "* ]] || pauseTable
if ((idleConns > 0)); then
    echo "== wake-ups of the idle server, over $wakeSeconds s each"
    printf '%-8s %11s %19s %19s\n' server connections "epoll waits/s" "vol. switches/s"
    for name in "${servers[@]}"; do countWakeups "$name"; done
fi
echo "== $((SECONDS - runStart)) s; samples in $table"
