#!/usr/bin/env bash
# The arm64 artifacts of scripts/package.sh on an amd64 machine, in a network
# namespace of its own. The static arm64 binary runs under qemu-user
# (qemu-aarch64-static started on the binary itself: no binfmt handler need
# be registered) and passes the real binary's tests (it serves and counts
# /Hello; a second instance on the taken port exits 1 with the failure text),
# answers /Hello and /metrics with the bytes of this machine's build, and
# gets the platform's replies to the hostile requests. A client that asks
# the image index of dist/vantrel-oci.tar for an architecture gets that
# architecture's image. Prints the arm64 sizes and the time under qemu.
# Usage: arm64_test.sh <binary_tests> <other_architecture_tests>
#                      <arm64 static binary> <dist directory> <version>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/helpers.sh"

if [ "${1:-}" != "--inside" ]; then
    for tool in qemu-aarch64-static unshare ip readelf podman jq; do
        command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh test"
    done
    exec unshare --net bash "$0" --inside "$@"
fi
binary_tests="$2"
other_architecture_tests="$3"
binary="$(realpath "$4")"
dist="$5"
version="$6"
ip link set lo up

readelf -h "$binary" | grep -q 'Machine:.*AArch64' || fail "$binary is no arm64 binary"
echo "arm64 static binary: $(stat -c %s "$binary") bytes (stripped)"
echo "arm64 package: $(stat -c %s "$dist/vantrel_${version}_arm64.deb") bytes"

export VANTREL_COMMAND="qemu-aarch64-static $binary"
started=$SECONDS
"$binary_tests"
"$other_architecture_tests"
echo "tests of the arm64 binary under qemu: $((SECONDS - started)) s"

# Pulled into a storage of its own: the machine's keeps its names.
storage="$(mktemp -d)"
trap 'rm -rf "$storage"' EXIT
podman_here=(podman --root "$storage/root" --runroot "$storage/run")
archive="$dist/vantrel-oci.tar"
index="$(tar -xOf "$archive" index.json | jq -r '.manifests[0].digest')"
blob() { tar -xOf "$archive" "blobs/sha256/${1#sha256:}"; }
for arch in amd64 arm64; do
    manifest="$(blob "$index" | jq -r --arg arch "$arch" '.manifests[] | select(.platform.architecture == $arch) | .digest')"
    [ -n "$manifest" ] || fail "the image index has no $arch image"
    # An image's ID is the digest of its configuration.
    config="$(blob "$manifest" | jq -r '.config.digest')"
    "${podman_here[@]}" pull -q --arch "$arch" "oci-archive:$archive" >/dev/null
    pulled="$("${podman_here[@]}" image inspect --format '{{.Architecture}} sha256:{{.Id}}' "localhost/vantrel:$version")"
    [ "$pulled" = "$arch $config" ] || fail "asked for $arch, the index gave $pulled, not $arch $config"
    echo "asked for $arch, the index gave image $manifest: $pulled"
done
echo "PASS"
