#!/usr/bin/env bash
# Builds the two artifacts an operator installs, with the version of the
# CMake project:
#   dist/vantrel_<version>_amd64.deb  Debian package (CPack), checked by lintian
#   dist/vantrel-oci.tar              OCI archive of the image (Containerfile,
#                                     FROM scratch, static binary), also left
#                                     in local storage as localhost/vantrel:<version>
# Nothing is pulled: the image has no base.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package
jobs="$(nproc)"
mkdir -p dist

version="$(sed -n 's/^project(vantrel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || {
    echo "no version in CMakeLists.txt" >&2
    exit 1
}

echo "=== Debian package, version $version"
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DVANTREL_DEBIAN=ON
cmake --build build-package -j"$jobs"
(cd build-package && cpack -G DEB)
deb="dist/vantrel_${version}_amd64.deb"
[ -f "$deb" ] || {
    echo "cpack wrote no $deb" >&2
    exit 1
}
echo "=== lintian"
lintian --fail-on error,warning "$deb"
echo "$deb: $(stat -c %s "$deb") bytes"

echo "=== image, static binary"
cmake -S . -B build-static -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_STATIC=ON
cmake --build build-static -j"$jobs" --target vantrel
context="build-static/image"
rm -rf "$context" && mkdir -p "$context"
strip -o "$context/vantrel" build-static/vantrel
cp LICENSE "$context/"
echo "static binary: $(stat -c %s "$context/vantrel") bytes stripped"
podman build --pull=never --build-arg VERSION="$version" -f Containerfile \
    -t "localhost/vantrel:$version" "$context"
rm -f dist/vantrel-oci.tar
podman save --format oci-archive -o dist/vantrel-oci.tar "localhost/vantrel:$version"
echo "dist/vantrel-oci.tar: $(stat -c %s dist/vantrel-oci.tar) bytes"
