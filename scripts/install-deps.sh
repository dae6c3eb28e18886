#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the given purposes need and the
# machine lacks. Purposes: run (build and run the service), test (every test),
# package (scripts/package.sh), bench (the comparison benchmarks). For test it
# also installs, with npm and the versions pinned in their package-lock.json,
# the Kubernetes API schemas the manifests are checked against (Debian has
# none).
set -euo pipefail

packages_run=(g++ cmake make libboost1.81-dev libboost-url1.81-dev)
packages_package=(ccache dpkg-dev lintian podman binutils jq g++-aarch64-linux-gnu libboost1.81-dev:arm64
    libboost-url1.81-dev:arm64)
packages_test=(googletest libgtest-dev clang-14 libclang-rt-14-dev prometheus curl jq strace systemd
    "${packages_package[@]}" qemu-user-static diffoscope-minimal runc debootstrap systemd-container
    iproute2 haproxy socat victoria-metrics prometheus-alertmanager openssl nodejs valgrind util-linux)
packages_bench=(ccache libbenchmark-dev wrk nginx-light gnuplot-nox procps curl iproute2 linux-perf heaptrack valgrind
    nodejs liburing-dev util-linux strace)

wanted=()
npm_dirs=()
for purpose in "$@"; do
    case "$purpose" in
        run) wanted+=("${packages_run[@]}") ;;
        test)
            wanted+=("${packages_run[@]}" "${packages_test[@]}")
            npm_dirs+=(tests/system/kubernetes)
            ;;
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
# Debian's npm is a package of its own; a nodejs built elsewhere brings its own npm.
if [ ${#npm_dirs[@]} -gt 0 ] && ! command -v npm >/dev/null; then
    missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # Packages of another architecture (name:arch) come from the machine's own
    # apt sources once dpkg knows that architecture (multiarch).
    for package in "${missing[@]}"; do
        arch="${package#*:}"
        [ "$arch" = "$package" ] && continue
        dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
    done
    export DEBIAN_FRONTEND=noninteractive
    # Other work on this machine may hold dpkg's lock for a while.
    apt_get=($sudo apt-get -o DPkg::Lock::Timeout=600)
    "${apt_get[@]}" update -q
    "${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# npm ci again only when the lock file changed since the last install.
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in "${npm_dirs[@]}"; do
    if ! cmp -s "$root/$dir/package-lock.json" "$root/$dir/node_modules/.package-lock.json.installed"; then
        echo "Installing npm packages of $dir"
        (cd "$root/$dir" && npm ci --no-audit --no-fund </dev/null)
        cp "$root/$dir/package-lock.json" "$root/$dir/node_modules/.package-lock.json.installed"
    fi
done
