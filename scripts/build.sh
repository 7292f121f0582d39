#!/usr/bin/env bash
# Configures and builds one flavour of the tree, all of it or the targets named.
# Usage: scripts/build.sh <release|asan|tsan> [target ...]   The build folder is build/<flavour>.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-release}"
shift || true
case "$flavour" in
    release) sanitize="" ;;
    asan) sanitize="address" ;;
    tsan) sanitize="thread" ;;
    *) echo "build.sh: unknown flavour '$flavour' (release, asan or tsan)" >&2; exit 2 ;;
esac
dir="$root/build/$flavour"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitize" \
    -DBUILD_TESTING="${BUILD_TESTING:-ON}" >/dev/null
ninja -C "$dir" ${NINJA_FLAGS:-} "$@"
