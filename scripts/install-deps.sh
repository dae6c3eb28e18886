#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the given purposes need and the
# machine lacks. Purposes: run (build and run the service), test (every test),
# package (scripts/package.sh), bench (the comparison benchmarks).
set -euo pipefail

packages_run=(g++ cmake make libboost1.81-dev libboost-url1.81-dev)
packages_package=(dpkg-dev lintian podman binutils)
packages_test=(googletest libgtest-dev clang-14 libclang-rt-14-dev prometheus curl jq strace systemd
    "${packages_package[@]}" runc debootstrap systemd-container iproute2 haproxy victoria-metrics
    valgrind util-linux)
packages_bench=(libbenchmark-dev wrk nginx-light gnuplot-nox procps curl iproute2 linux-perf heaptrack valgrind
    nodejs liburing-dev util-linux)

wanted=()
for purpose in "$@"; do
    case "$purpose" in
        run) wanted+=("${packages_run[@]}") ;;
        test) wanted+=("${packages_run[@]}" "${packages_test[@]}") ;;
        package) wanted+=("${packages_run[@]}" "${packages_package[@]}") ;;
        bench) wanted+=("${packages_run[@]}" "${packages_bench[@]}") ;;
        *)
            echo "unknown purpose: $purpose" >&2
            exit 2
            ;;
    esac
done

missing=()
for package in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
