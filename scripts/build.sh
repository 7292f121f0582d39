#!/usr/bin/env bash
# Configures and builds one flavour of the tree, all of it or the targets named, with the preset
# of the same name (CMakePresets.json: warnings are errors there). The build folder is
# build/<flavour>.
# Usage: scripts/build.sh <release|asan|tsan|fuzz|debug|windows> [target ...]
# (windows: the mingw-w64 cross build, after scripts/setup.sh --windows)
# Environment: BUILD_TESTING=OFF leaves the tests out; NINJA_FLAGS is passed to ninja (e.g. -j6).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-}" in
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --version) exec "$root/scripts/project-version.sh" build.sh ;;
esac
flavour="${1:-release}"
shift || true
case "$flavour" in
    release|asan|tsan|fuzz|debug|windows) ;;
    *) echo "build.sh: unknown flavour '$flavour' (release, asan, tsan, fuzz, debug or windows)" >&2; exit 2 ;;
esac
dir="$root/build/$flavour"
testing=()
if [[ -n "${BUILD_TESTING:-}" ]]; then
    testing=(-DBUILD_TESTING="$BUILD_TESTING")
fi
(cd "$root" && cmake --preset "$flavour" "${testing[@]}" >/dev/null)
read -ra ninja_flags <<<"${NINJA_FLAGS:-}"
ninja -C "$dir" "${ninja_flags[@]}" "$@"
