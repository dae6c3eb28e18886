#!/usr/bin/env bash
# Checks deploy/vantrel.service: systemd-analyze verify accepts it without a
# word, it keeps the hardening an operator expects, and the system calls and
# socket families the real binary uses while serving are all inside what the
# unit allows. Exits 77 (skipped) where systemd-analyze cannot run.
# Usage: systemd_unit_test.sh <path to vantrel>
set -euo pipefail
binary="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
unit="$(realpath "$here/../../deploy/vantrel.service")"
source "$here/helpers.sh"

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
if ! said="$(timeout 60 systemd-analyze verify "$work/vantrel.service" 2>&1)" || [ -n "$said" ]; then
    fail "systemd-analyze verify: $said"
fi
echo "systemd-analyze verify: no complaint"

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
)
for setting in "${required[@]}"; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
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

# Trace the real binary through start-up and a little of every kind of
# traffic, over IPv4 and IPv6.
start_service "$work/vantrel.out" strace -f -qq -o "$work/trace" "$binary"
strace_pid="$service_pid"
wait_for 10 grep -q . "/proc/$strace_pid/task/$strace_pid/children" || fail "no traced process"
started_pids+=("$(tr -d ' ' <"/proc/$strace_pid/task/$strace_pid/children")")
drive_hello 3
scrape_service >/dev/null
curl -s --max-time 5 -o /dev/null "$service_url/nowhere"
curl -s --max-time 5 -o /dev/null "http://[::1]:8085/Hello"
stop_started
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
