#!/usr/bin/env bash
# The artifacts can be rebuilt bit for bit: scripts/package.sh runs twice on
# the last commit, each time in a fresh clone at a path of its own, one after
# the other, the second under another umask, time zone and locale. Each .deb
# and the OCI archive must be the same bytes; where they are not, diffoscope
# shows how they differ. Prints each build's time, the compilations it ran
# and those the compiler cache served, and the digests.
#
# scripts/package.sh compiles under ccache with the paths under its clone
# made relative, so a compilation with the same preprocessed source and
# flags as one compiled before (by the test command's own builds, or in the
# first clone) is served from the cache. Everything after the compiler runs
# in each clone, at its path, under its umask, time zone and locale:
# configuring, linking, stripping, the .deb, the images and the archive. A
# compilation whose input saw its clone's path, time or locale has a key of
# its own, so it is compiled in that clone and its bytes are compared as
# well. What the cache leaves unchecked is the compiler giving other bytes
# for the same input and flags.
# Usage: reproducible_test.sh <repository>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/helpers.sh"

repo="$(realpath "$1")"
for tool in git diffoscope sha256sum jq ccache; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh test"
done
commit="$(git -C "$repo" rev-parse HEAD)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-reproducible.XXXXXX")"
# Kept when the test fails, for a closer look.
trap 'if [ $? -eq 0 ]; then rm -rf "$work"; else echo "builds kept in $work" >&2; fi' EXIT
echo "two builds of commit $commit in $work"

# Builds the commit in a new clone $work/$1 with scripts/package.sh; the
# further arguments are environment settings for the build.
build() {
    local clone="$work/$1" started=$SECONDS
    shift
    git clone -q --no-hardlinks "$repo" "$clone"
    git -C "$clone" checkout -q --detach "$commit"
    if ! (cd "$clone" && env CCACHE_STATSLOG="$clone.ccache" "$@" bash scripts/package.sh >"$clone.log" 2>&1); then
        tail -40 "$clone.log" >&2
        fail "scripts/package.sh failed in $clone"
    fi
    echo "build in $clone: $((SECONDS - started)) s," \
        "$(CCACHE_STATSLOG="$clone.ccache" ccache --show-log-stats |
            awk '$1 == "Hits:" { hits = $2 } $1 == "Misses:" { misses = $2 }
                END { print misses + 0 " compilations run, " hits + 0 " served by the cache" }')"
}

build first
(umask 0077 && build second-clone-at-a-longer-path TZ=Asia/Kathmandu LC_ALL=C LANG=C)

different=0
for artifact in "$work"/first/dist/*; do
    name="${artifact##*/}"
    other="$work/second-clone-at-a-longer-path/dist/$name"
    [ -f "$other" ] || fail "the second build wrote no $name"
    sums="$(sha256sum "$artifact" "$other" | cut -d' ' -f1 | uniq)"
    if [ "$(wc -l <<<"$sums")" = 1 ]; then
        echo "same bytes: $name sha256:$sums"
    else
        echo "DIFFERENT: $name" >&2
        diffoscope --no-progress --text - "$artifact" "$other" | head -200 >&2 || true
        different=1
    fi
done
[ "$different" = 0 ] || fail "the two builds differ"

index="$work/first/build-oci"
index_digest="$(jq -r '.manifests[0].digest' "$index/index.json")"
echo "image index $index_digest"
jq -r '.manifests[] | "image, \(.platform.architecture): \(.digest)"' "$index/blobs/${index_digest/://}"
echo "PASS"
