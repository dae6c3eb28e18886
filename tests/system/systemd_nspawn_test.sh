#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 root file system
# (debootstrap, minbase, from the mirror this machine's apt uses; kept
# between runs for a week under /var/cache/vantrel-tests) booted by
# systemd-nspawn in a network namespace of its own, the package installed
# into it with dpkg. Checks that the unit is enabled and active, that /Hello
# and /metrics answer, that the hardening is applied to the running service
# (read from its /proc entries), that "systemd-analyze security" rates it 2.0
# or better, that a SIGKILL is restarted with counters at zero, that
# upgrades to newer packages under steady load (new and kept-alive
# connections) restart it refusing and losing nothing, every answer's bytes
# exact (with the reconnects counted, how long its port was closed and how
# long each graceful stop took), that "systemctl stop" ends it while the
# socket unit keeps the port (the next connection starts it again), that
# stopping both frees the port, and that with the port held by another
# process "systemctl start" fails and the unit ends "failed" after a bounded
# number of tries.
# Usage: systemd_nspawn_test.sh <path to the .deb> <path to a vantrel binary (holds the port)>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/helpers.sh"

# The first "deb" source for the suite, from deb822 .sources files, else
# from one-line .list files.
apt_mirror() {
    local suite="$1" file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk -v suite="$suite" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && uris != "") {
          split(uris, u, " "); print u[1]; found = 1; exit
        }
        types = suites = uris = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
      END { if (!found) flush() }' "$file"
    done | head -1 | grep . && return 0
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk -v suite="$suite" '$1 == "deb" {
      i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      if ($(i + 1) == suite) { print $i; exit } }' | grep .
}

# Outside: the root file system, made with the network; then the rest in a
# network namespace of its own.
if [ "${1:-}" != "--inside" ]; then
    deb="$(realpath "$1")"
    holder="$(realpath "$2")"
    for tool in debootstrap systemd-nspawn unshare nsenter curl dpkg-deb node; do
        command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh test"
    done
    [ -f "$deb" ] || fail "no package $deb: run scripts/package.sh"
    work="$(mktemp -d /var/tmp/vantrel-nspawn.XXXXXX)"
    trap 'rm -rf --one-file-system "$work"' EXIT
    mirror="$(apt_mirror bookworm)" || fail "no bookworm mirror in this machine's apt sources"
    # The package's dependencies, names only, go into the root file system.
    depends="$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/ //g')"
    # The pristine root file system is kept between runs on this machine, as
    # a tarball named by what went into it (the suite, the mirror, the
    # packages, debootstrap's version); one over a week old is made afresh,
    # so that the mirror's updates come in.
    cache="${VANTREL_TEST_CACHE:-/var/cache/vantrel-tests}"
    key="$(printf '%s\n' bookworm "$mirror" "systemd,systemd-sysv,$depends" \
        "$(dpkg-query -W -f='${Version}' debootstrap)" | sha256sum | cut -c1-16)"
    tarball="$cache/nspawn-root-$key.tar"
    t=$(date +%s%N)
    if [ -f "$tarball" ] && [ -n "$(find "$tarball" -mtime -7)" ]; then
        mkdir "$work/root"
        tar -C "$work/root" --numeric-owner --xattrs --xattrs-include='*' -xpf "$tarball"
        echo "root file system from $tarball: $(ms_since "$t") ms"
    else
        debootstrap --variant=minbase --include="systemd,systemd-sysv,$depends" bookworm "$work/root" \
            "$mirror" >"$work/debootstrap.log" 2>&1 || {
            tail -20 "$work/debootstrap.log"
            fail "debootstrap failed"
        }
        echo "debootstrap (minbase, with systemd and $depends): $(ms_since "$t") ms"
        mkdir -p "$cache"
        rm -f "$cache"/nspawn-root-*.tar
        tar -C "$work/root" --numeric-owner --xattrs --xattrs-include='*' -cpf "$tarball.$$" . &&
            mv "$tarball.$$" "$tarball" || rm -f "$tarball.$$"
    fi
    cp "$deb" "$work/root/var/tmp/vantrel.deb"
    # The same package with higher versions, for upgrades: the maintainer
    # scripts, not the binary, decide what an upgrade does to the service.
    dpkg-deb -R "$deb" "$work/newer"
    cp "$work/newer/DEBIAN/control" "$work/control"
    for round in 1 2 3 4 5; do
        sed "s/^Version: .*/&+upgrade$round/" "$work/control" >"$work/newer/DEBIAN/control"
        dpkg-deb --root-owner-group -b "$work/newer" "$work/root/var/tmp/vantrel-newer-$round.deb" >/dev/null
    done
    unshare --net bash "$0" --inside "$work" "$holder"
    exit
fi
work="$2"
holder="$3"
root="$work/root"
ip link set lo up

nspawn_pid=""
holder_pid=""
# Running, not ended (an ended child stays a zombie until waited for).
alive() { [ -e "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
cleanup() {
    [ -z "$holder_pid" ] || stop_pid "$holder_pid"
    # SIGTERM asks the container's systemd to power off; SIGKILL after 20 s.
    [ -z "$nspawn_pid" ] || stop_pid "$nspawn_pid" 20
}
trap cleanup EXIT

# --keep-unit and --register=no: no scope unit of its own, no machined.
t=$(date +%s%N)
systemd-nspawn -q --keep-unit --register=no --console=passive -D "$root" -b </dev/null >"$work/boot.log" 2>&1 &
nspawn_pid=$!
leader=""
# The container's systemd: the child of systemd-nspawn that is PID 1 of its
# own PID namespace (systemd-nspawn passes through a short-lived child first).
container_leader() {
    local pid
    alive "$nspawn_pid" || {
        cat "$work/boot.log"
        fail "systemd-nspawn ended"
    }
    for pid in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
        if [ "$(awk '$1 == "NSpid:" { print $NF }' "/proc/$pid/status" 2>/dev/null)" = 1 ]; then
            leader="$pid"
            return 0
        fi
    done
    return 1
}
in_container() { nsenter -t "$leader" -a -- "$@"; }
booted() { container_leader && [[ "$(in_container systemctl is-system-running 2>/dev/null)" =~ ^(running|degraded)$ ]]; }
wait_for 90 booted || fail "the container's systemd did not finish booting: $(in_container systemctl is-system-running 2>&1)"
echo "boot: $(ms_since "$t") ms to $(in_container systemctl is-system-running)"

# Installing starts the service: a fresh machine gets it enabled and running.
t=$(date +%s%N)
in_container dpkg -i /var/tmp/vantrel.deb >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log"
    fail "dpkg -i failed"
}
echo "dpkg -i: $(ms_since "$t") ms"
for unit in vantrel.socket vantrel.service; do
    [ "$(in_container systemctl is-enabled "$unit")" = enabled ] || fail "$unit is not enabled"
    [ "$(in_container systemctl is-active "$unit")" = active ] || fail "$unit is not active: $(in_container systemctl status "$unit" --no-pager 2>&1)"
done
for file in /usr/share/doc/vantrel/README.md /usr/share/doc/vantrel/LICENSE /usr/share/doc/vantrel/copyright; do
    in_container test -f "$file" || fail "the package installs no $file"
done
doc="$(in_container systemctl show -p Documentation --value vantrel)"
in_container test -f "${doc#file://}" || fail "the unit's Documentation=$doc is not installed"
echo "installed: the socket and the service enabled and active, Documentation=$doc present"

wait_for 10 serves_zero_counters || fail "the service does not serve zero counters"
drive_hello 3
[ "$(sample_value "$(scrape_service)" vantrel_requests_total)" = 3 ] || fail "the service did not count 3 requests"
echo "/Hello answered 500 three times, /metrics counted 3"

# The hardening as the running process has it.
pid="$(in_container systemctl show -p MainPID --value vantrel)"
status="$(in_container cat "/proc/$pid/status")"
for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    [ "$(awk -v f="$field:" '$1 == f { print $2 }' <<<"$status")" = 0000000000000000 ] || fail "$field is not 0: $status"
done
[ "$(awk '$1 == "NoNewPrivs:" { print $2 }' <<<"$status")" = 1 ] || fail "NoNewPrivs is not 1"
[ "$(awk '$1 == "Seccomp:" { print $2 }' <<<"$status")" = 2 ] || fail "no seccomp filter"
root_options="$(in_container awk '$5 == "/" { print $6 }' "/proc/$pid/mountinfo" | tail -1)"
[[ "$root_options" =~ (^|,)ro(,|$) ]] || fail "the service's root is mounted '$root_options', not read-only"
uid="$(awk '$1 == "Uid:" { print $2 }' <<<"$status")"
[ "$uid" != 0 ] || fail "the service runs as root"
exposure="$(in_container systemd-analyze security vantrel.service --no-pager 2>&1 |
    sed -n 's/.*Overall exposure level for vantrel.service: \([0-9.]*\).*/\1/p')"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "exposure '$exposure' is above 2.0"
echo "hardening: capabilities 0, NoNewPrivs 1, seccomp 2, root $root_options, uid $uid; systemd-analyze security $exposure"

# A crash is restarted, with counters at zero.
t=$(date +%s%N)
in_container systemctl kill --kill-who=main --signal=SIGKILL vantrel
restarted() {
    local now
    now="$(in_container systemctl show -p MainPID --value vantrel)"
    [ "$now" != 0 ] && [ "$now" != "$pid" ] && [ "$(in_container systemctl is-active vantrel)" = active ]
}
wait_for 20 restarted || fail "the unit was not restarted after SIGKILL: $(in_container systemctl status vantrel --no-pager 2>&1)"
wait_for 10 serves_zero_counters || fail "the restarted service does not serve zero counters"
echo "SIGKILL: restarted and serving zero counters after $(ms_since "$t") ms (RestartSec=2s)"

# Upgrades restart the service (the package's postinst) with SIGQUIT, while
# the socket unit keeps the port: under steady load, new connections for
# each /Hello and kept-alive ones, nothing may be refused or lost, and every
# answer's bytes must be exact. Seen from outside: whether the port is ever
# closed, probed every millisecond or so; from the journal: how long each
# graceful stop took, from systemd's "Stopping" to the process's exit.
listening() { (exec 3<>/dev/tcp/127.0.0.1/8085) 2>/dev/null; }
watch_port() { # prints "closed NS" and "open NS" at each change, until killed
    local state=open now
    while :; do
        now=$(date +%s%N)
        if listening; then
            [ "$state" = open ] || echo "open $now"
            state=open
        else
            [ "$state" = closed ] || echo "closed $now"
            state=closed
        fi
    done
}
watch_port >"$work/port.log" &
watcher=$!
# 40 new connections a second, and 10 kept-alive clients 10 times a second each.
node "$here/restart_clients.mjs" 8085 40 10 10 >"$work/clients.json" &
clients=$!
cursor="$(in_container journalctl -u vantrel -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p')"
sleep 1
pids=("$(in_container systemctl show -p MainPID --value vantrel)")
upgrades_ms=()
for round in 1 2 3 4 5; do
    t=$(date +%s%N)
    in_container dpkg -i "/var/tmp/vantrel-newer-$round.deb" >"$work/dpkg-upgrade.log" 2>&1 || {
        cat "$work/dpkg-upgrade.log"
        fail "dpkg -i of the newer package $round failed"
    }
    upgrades_ms+=("$(ms_since "$t")")
    pids+=("$(in_container systemctl show -p MainPID --value vantrel)")
    [ "${pids[-1]}" != "${pids[-2]}" ] && [ "$(in_container systemctl is-active vantrel)" = active ] ||
        fail "upgrade $round did not restart the service (MainPID ${pids[-2]}, then ${pids[-1]})"
    sleep 1
done
kill "$watcher"
kill -TERM "$clients"
wait "$clients" || fail "the clients failed: $(cat "$work/clients.json")"
wait "$watcher" 2>/dev/null || true
version="$(in_container dpkg-query -W -f '${Version}' vantrel)"
[[ "$version" == *+upgrade5 ]] || fail "the upgrades left version $version"
summary="$(cat "$work/clients.json")"
figure() { node -e 'const s = JSON.parse(process.argv[1]); console.log(s[process.argv[2]])' "$summary" "$1"; }
closed="$(awk '$1 == "closed" { c = $2 } $1 == "open" && c { printf "%s%.1f", sep, ($2 - c) / 1e6; sep = ", "; c = 0 }' "$work/port.log")"
[ -n "$closed" ] && closed="closed for $closed ms" || closed="never seen closed"
# Each stop: systemd's "Stopping" line, then the unit's "Deactivated".
drains="$(in_container journalctl -u vantrel --after-cursor "$cursor" -o short-unix --no-pager |
    awk '/Stopping vantrel/ { s = $1 } /Deactivated successfully/ && s { printf "%d\n", ($1 - s) * 1000 + 0.5; s = 0 }' | sort -n)"
[ "$(wc -l <<<"$drains")" = 5 ] || fail "not 5 graceful stops in the journal: $drains"
drain_median="$(sed -n 3p <<<"$drains")"
drain_longest="$(tail -1 <<<"$drains")"
echo "5 upgrades by dpkg -i to version $version under steady load: $(IFS=,; echo "${upgrades_ms[*]}") ms each;" \
    "MainPID ${pids[*]}; the port was $closed;" \
    "graceful stops $(tr '\n' ' ' <<<"$drains")ms: median $drain_median ms, longest $drain_longest ms"
echo "clients over $(figure seconds) s: $(figure sent) /Hello sent, $(figure answered) answered with the exact bytes" \
    "($(figure answeredWithClose) with Connection: close), $(figure refused) refused, $(figure failed) failed," \
    "$(figure wrongBytes) wrong; kept-alive reconnects: $(figure reconnectsAfterClose) after Connection: close," \
    "$(figure reconnectsIdleClosed) idle connections closed before a request," \
    "$(figure retriedAfterCloseRace) requests sent again after a close that crossed them; slowest $(figure slowestMs) ms"
[ "$(figure refused)" = 0 ] && [ "$(figure failed)" = 0 ] && [ "$(figure wrongBytes)" = 0 ] &&
    [ "$(figure answered)" = "$(figure sent)" ] || fail "requests refused, failed or wrong during the upgrades: $summary"
[ "$closed" = "never seen closed" ] || fail "during the upgrades the port was $closed"

# "systemctl stop" stops the service; the socket unit keeps the port, and
# the next connection starts the service again.
t=$(date +%s%N)
in_container systemctl stop vantrel 2>/dev/null
stop_ms=$(ms_since "$t")
[ "$(in_container systemctl is-active vantrel)" = inactive ] || fail "the unit is not inactive after stop"
result="$(in_container systemctl show -p Result --value vantrel)"
[ "$result" = success ] || fail "stop ended the unit with result $result"
echo "systemctl stop: $stop_ms ms, inactive, result $result"
t=$(date +%s%N)
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$service_url/Hello")" = 500 ] ||
    fail "a request to the socket after the stop was not answered"
[ "$(in_container systemctl is-active vantrel)" = active ] || fail "a connection to the socket did not start the service"
echo "a connection to the socket started the service again and was answered after $(ms_since "$t") ms"
in_container systemctl stop vantrel.socket vantrel 2>/dev/null
port_free || fail "the port is still served after stopping the socket and the service"
echo "systemctl stop vantrel.socket vantrel: the port is free"

# The port held by another process: the start fails, the unit is retried
# within its start limit and ends "failed".
in_container systemctl reset-failed vantrel
"$holder" >"$work/holder.log" 2>&1 &
holder_pid=$!
wait_for 10 curl -s -o /dev/null --max-time 2 "$service_url/metrics" || fail "the port holder does not serve"
cursor="$(in_container journalctl -u vantrel -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p')"
t=$(date +%s%N)
if in_container systemctl start vantrel 2>"$work/start.err"; then
    fail "systemctl start succeeded with the port taken"
fi
echo "systemctl start with the port taken: failed after $(ms_since "$t") ms: $(head -1 "$work/start.err")"
is_failed() { [ "$(in_container systemctl is-active vantrel)" = failed ]; }
wait_for 60 is_failed || fail "the unit is not failed 60 s later: $(in_container systemctl status vantrel --no-pager 2>&1)"
journal="$(in_container journalctl -u vantrel --after-cursor "$cursor" --no-pager)"
tries="$(grep -c 'Address already in use' <<<"$journal" || true)"
echo "ended failed after $(ms_since "$t") ms and $tries tries (StartLimitBurst=5):"
grep -E 'Address already in use|repeated too quickly|Failed with result' <<<"$journal" | tail -3
[ "$tries" = 5 ] || fail "$tries tries, not 5"
grep -q 'Start request repeated too quickly' <<<"$journal" || fail "the start limit was not reached"
echo "PASS"
