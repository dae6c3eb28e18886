#!/usr/bin/env bash
# Builds the artifacts an operator installs, for amd64 and arm64, with the
# version of the CMake project:
#   dist/vantrel_<version>_amd64.deb  Debian packages (CPack), checked by
#   dist/vantrel_<version>_arm64.deb  lintian
#   dist/vantrel-oci.tar              OCI archive of the image index: the
#                                     image (Containerfile, FROM scratch,
#                                     static binary) for each architecture,
#                                     also left in local storage as the
#                                     manifest list localhost/vantrel:<version>
#                                     of localhost/vantrel:<version>-<arch>
# arm64 is cross-compiled (cmake/aarch64-linux-gnu.cmake) on an amd64 machine.
# Nothing is pulled: the image has no base.
#
# Two runs on one commit write the same bytes, wherever the clone is and
# whenever it runs: every timestamp is the last commit's (SOURCE_DATE_EPOCH),
# build paths are mapped out of the binaries (VANTREL_REPRODUCIBLE), and
# files, owners and modes are fixed in every archive. The stripped static binaries stay in
# build-static-<arch>/image/ for the tests.
#
# The compiler runs under ccache, with the paths under the clone made
# relative (CCACHE_BASEDIR), so that a build of the same sources with the
# same flags in another directory or another clone is served from the
# cache: the Debian package's and the image's builds of one architecture,
# the test command's Release build and this script's amd64 builds, and the
# two clones of the reproducibility test.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/system/helpers.sh
bash scripts/install-deps.sh package
jobs="$(nproc)"
mkdir -p dist

version="$(sed -n 's/^project(vantrel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || fail "no version in CMakeLists.txt"
[ "$(dpkg --print-architecture)" = amd64 ] ||
    fail "the arm64 build is a cross-compilation from amd64; this machine is $(dpkg --print-architecture)"
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8 CCACHE_BASEDIR="$PWD"
# ccache keys each compilation on these too (they choose the language of
# the compiler's messages): LC_ALL alone decides.
unset LANG LC_CTYPE LC_MESSAGES
umask 022
echo "=== version $version, timestamps of $(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T') UTC"

# CPack (CMake 3.25) stamps the package's members with the time of packing:
# dpkg-deb builds the package again from its own contents, every timestamp
# clamped to SOURCE_DATE_EPOCH, names in order, root as owner.
repack_deb() {
    local deb="$1" tree
    tree="$(mktemp -d)"
    chmod 0755 "$tree"
    dpkg-deb --raw-extract "$deb" "$tree/root"
    dpkg-deb --root-owner-group -Zgzip --build "$tree/root" "$deb" >/dev/null
    rm -rf "$tree"
}

declare -A toolchain=([amd64]="" [arm64]="$PWD/cmake/aarch64-linux-gnu.cmake")

# Configures and builds the service for an architecture in a directory;
# further arguments go to CMake.
build() {
    local dir="$1" arch="$2"
    shift 2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_REPRODUCIBLE=ON \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        ${toolchain[$arch]:+-DCMAKE_TOOLCHAIN_FILE="${toolchain[$arch]}"} "$@"
    cmake --build "$dir" -j"$jobs" --target vantrel
}

for arch in amd64 arm64; do
    echo "=== Debian package, $arch"
    build "build-package-$arch" "$arch" -DCMAKE_INSTALL_PREFIX=/usr -DVANTREL_DEBIAN=ON
    (cd "build-package-$arch" && cpack -G DEB)
    deb="dist/vantrel_${version}_${arch}.deb"
    [ -f "$deb" ] || fail "cpack wrote no $deb"
    repack_deb "$deb"
    echo "=== lintian, $arch"
    lintian --fail-on error,warning "$deb"
    echo "$deb: $(stat -c %s "$deb") bytes"

    echo "=== image, static binary, $arch"
    build "build-static-$arch" "$arch" -DVANTREL_STATIC=ON
    context="build-static-$arch/image"
    rm -rf "$context" && mkdir -p "$context"
    strip_tool="$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "build-static-$arch/CMakeCache.txt")"
    "$strip_tool" -o "$context/vantrel" "build-static-$arch/vantrel"
    chmod 0755 "$context/vantrel"
    install -m 0644 LICENSE "$context/"
    echo "static binary, $arch: $(stat -c %s "$context/vantrel") bytes stripped"
    # --no-cache: a layer cached by an earlier build would hide one that
    # cannot be rebuilt the same.
    podman build --pull=never --no-cache --arch "$arch" --timestamp "$SOURCE_DATE_EPOCH" \
        --build-arg VERSION="$version" -f Containerfile -t "localhost/vantrel:$version-$arch" "$context"
done

echo "=== image index"
index="localhost/vantrel:$version"
# Untagged, not removed: containers may still use an image of that name.
if podman manifest exists "$index"; then
    podman manifest rm "$index" >/dev/null
elif podman image exists "$index"; then
    podman untag "$index" "$index"
fi
podman manifest create "$index" >/dev/null
for arch in amd64 arm64; do
    podman manifest add "$index" "containers-storage:localhost/vantrel:$version-$arch" >/dev/null
done
layout="build-oci"
rm -rf "$layout"
podman manifest push --all --format oci "$index" "oci:$PWD/$layout:$index"
# podman's own archives carry the time of writing; this one carries the
# commit's, names in order and no owners.
rm -f dist/vantrel-oci.tar
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -C "$layout" -cf dist/vantrel-oci.tar oci-layout index.json blobs
echo "dist/vantrel-oci.tar: $(stat -c %s dist/vantrel-oci.tar) bytes"
index_digest="$(jq -r '.manifests[0].digest' "$layout/index.json")"
echo "image index: $index_digest"
jq -r '.manifests[] | "image, \(.platform.architecture): \(.digest)"' \
    "$layout/blobs/${index_digest/://}"
