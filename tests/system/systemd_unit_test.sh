#!/usr/bin/env bash
# Checks deploy/vantrel.service and vantrel.socket: systemd-analyze verify
# accepts them without a word, the service keeps the hardening an operator
# expects and stops gracefully, the socket holds port 8085 as the service
# binds it, and the system calls and socket families the real binary uses
# while serving and through its graceful stop are all inside what the unit
# allows. Exits 77 (skipped) where systemd-analyze cannot run.
# Usage: systemd_unit_test.sh <path to vantrel>
set -euo pipefail
binary="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
unit="$(realpath "$here/../../deploy/vantrel.service")"
socket_unit="$(realpath "$here/../../deploy/vantrel.socket")"
source "$here/helpers.sh"
# The binary holds port 8085: in a network namespace of its own, where the
# system allows one, so that no other copy on this machine holds it.
if [ -z "${VANTREL_OWN_NETWORK:-}" ] && unshare -n true 2>/dev/null; then
    exec env VANTREL_OWN_NETWORK=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

skip() {
    echo "SKIP: $*"
    exit 77
}
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian package systemd)"
command -v strace >/dev/null || fail "strace is missing: run scripts/install-deps.sh test"

work="$(mktemp -d)"
cleanup() {
    stop_started
    rm -rf "$work"
}
trap cleanup EXIT

# systemd-analyze verify needs no running systemd, but some sandboxes still
# keep it from working: find out on a unit that is certainly valid.
printf '[Service]\nExecStart=/bin/true\n' >"$work/probe.service"
if ! probe="$(timeout 60 systemd-analyze verify "$work/probe.service" 2>&1)"; then
    skip "systemd-analyze verify cannot run here: $probe"
fi

# The unit names the installed path; verify checks that ExecStart exists, so
# it sees the same unit pointed at this build's binary.
grep -qx 'ExecStart=/usr/local/bin/vantrel' "$unit" || fail "ExecStart is not /usr/local/bin/vantrel"
sed "s|^ExecStart=.*|ExecStart=$binary|" "$unit" >"$work/vantrel.service"
cp "$socket_unit" "$work/vantrel.socket"
if ! said="$(timeout 60 systemd-analyze verify "$work/vantrel.service" "$work/vantrel.socket" 2>&1)" ||
    [ -n "$said" ]; then
    fail "systemd-analyze verify: $said"
fi
echo "systemd-analyze verify: no complaint about either unit"

# The hardening, one setting a line, as the unit must state it.
required=(
    'Type=notify'
    'Restart=on-failure'
    'StartLimitBurst=5'
    'DynamicUser=yes'
    'NoNewPrivileges=yes'
    'CapabilityBoundingSet='
    'AmbientCapabilities='
    'ProtectSystem=strict'
    'PrivateTmp=yes'
    'PrivateDevices=yes'
    'ProtectKernelTunables=yes'
    'ProtectKernelModules=yes'
    # The graceful stop, within a stop time-out longer than its 10 s.
    'KillSignal=SIGQUIT'
    'TimeoutStopSec=15s'
    'Wants=vantrel.socket'
)
for setting in "${required[@]}"; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
# Port 8085 of every address, IPv4 and IPv6 on one socket, for the service.
for setting in 'ListenStream=8085' 'BindIPv6Only=both' 'Service=vantrel.service' 'WantedBy=sockets.target'; do
    grep -qx "$setting" "$socket_unit" || fail "the socket unit lacks $setting"
done

exposure="$(timeout 60 systemd-analyze security --offline=true "$work/vantrel.service" 2>&1 |
    sed -n 's/.*Overall exposure level for vantrel.service: \([0-9.]*\).*/\1/p')"
echo "systemd-analyze security: exposure $exposure (0 is best, 10 is worst)"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "exposure '$exposure' is above 2.0"

# The names in a filter set such as "@system-service", groups expanded.
expand_syscalls() {
    local name
    for name in "$@"; do
        case "$name" in
            @*) expand_syscalls $(systemd-analyze syscall-filter "$name" | sed -n 's/^    \([@a-z0-9_-]*\)$/\1/p') ;;
            *) echo "$name" ;;
        esac
    done
}
allowed="$(expand_syscalls $(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit") | sort -u)"
denied="$(expand_syscalls $(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$unit") | sort -u)"
families="$(sed -n 's/^RestrictAddressFamilies=//p' "$unit" | tr ' ' '\n' | sort -u)"
[ -n "$allowed" ] && [ -n "$denied" ] && [ -n "$families" ] || fail "the unit has no system call or address family filter"

# Trace the real binary through start-up, a little of every kind of
# traffic, over IPv4 and IPv6, and the graceful stop (SIGQUIT) with a
# request whose header is still arriving.
start_service "$work/vantrel.out" strace -f -qq -o "$work/trace" "$binary"
strace_pid="$service_pid"
wait_for 10 grep -q . "/proc/$strace_pid/task/$strace_pid/children" || fail "no traced process"
traced="$(tr -d ' ' <"/proc/$strace_pid/task/$strace_pid/children")"
started_pids+=("$traced")
drive_hello 3
scrape_service >/dev/null
curl -s --max-time 5 -o /dev/null "$service_url/nowhere"
curl -s --max-time 5 -o /dev/null "http://[::1]:8085/Hello"
exec 3<>/dev/tcp/127.0.0.1/8085
printf 'GET /Hello HTTP/1.1\r\nHo' >&3
sleep 0.2
kill -QUIT "$traced"
sleep 0.2
printf 'st: x\r\n\r\n' >&3
# The answer, and then the connection's end.
timeout 5 cat <&3 >"$work/last.out" || fail "the request begun before SIGQUIT got no end"
exec 3<&-
grep -q '^HTTP/1.1 500' "$work/last.out" || fail "the request begun before SIGQUIT was not answered: $(cat "$work/last.out")"
grep -qi '^Connection: close' "$work/last.out" || fail "the answer during the graceful stop lacks Connection: close"
wait_for 10 eval '! kill -0 "$strace_pid" 2>/dev/null' || fail "SIGQUIT did not end the service"
wait "$strace_pid" || fail "the graceful stop ended with status $?, not 0"
started_pids=()

used="$(sed -n 's/^[0-9]\+ \+\([a-z0-9_]\+\)(.*/\1/p' "$work/trace" | sort -u)"
used_families="$(sed -n 's/^[0-9]\+ \+socket(\(AF_[A-Z0-9]*\),.*/\1/p' "$work/trace" | sort -u)"
echo "system calls used: $(tr '\n' ' ' <<<"$used")"
echo "socket families used: $(tr '\n' ' ' <<<"$used_families")"
grep -qE '^accept4?$' <<<"$used" || fail "the trace shows no accept"
outside="$(comm -23 <(echo "$used") <(echo "$allowed")) $(comm -12 <(echo "$used") <(echo "$denied"))"
[ -z "${outside// /}" ] || fail "system calls the unit's filter refuses: $outside"
outside="$(comm -23 <(echo "$used_families") <(echo "$families"))"
[ -z "$outside" ] || fail "socket families the unit refuses: $outside"
echo "PASS"
