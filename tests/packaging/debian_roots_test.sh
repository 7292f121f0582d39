#!/usr/bin/env bash
# The shared part of scripts/build-packages.sh and scripts/check-debian13.sh: mounted_under, which
# keeps a root from being removed while something is mounted in it, matches its folder as text
# and as a whole path (a "." in the name is no pattern, and root2 is not under root). Run in a
# mount namespace of its own, as root; skipped where that cannot be made.
set -uo pipefail
# shellcheck source=../support/shell_checks.sh
. "$(dirname "$0")/../support/shell_checks.sh"
if [[ "$(id -u)" != 0 ]] || ! unshare -m true 2>/dev/null; then
    echo "SKIPPED: needs root and a mount namespace"
    exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/a.b" "$work/axb/sub" "$work/root" "$work/root2"

# In a mount namespace: tmpfs on axb/sub and root2; each folder and whether it has a mount.
# shellcheck disable=SC2016  # expanded by the inner bash
answers="$(unshare -m bash -c '
    . "$1/scripts/debian-roots.sh"
    mount --make-rprivate / && mount -t tmpfs none "$2/axb/sub" && mount -t tmpfs none "$2/root2" ||
        exit 1
    for folder in a.b axb axb/sub root root2; do
        if mounted_under "$2/$folder"; then echo "$folder yes"; else echo "$folder no"; fi
    done' _ "$(cd "$(dirname "$0")/../.." && pwd)" "$work")"
check "the mounts were made" test -n "$answers"
check "a folder with a mount below it" grep -qx "axb yes" <<<"$answers"
check "a mount point itself" grep -qx "axb/sub yes" <<<"$answers"
check "a mount on axb is not one under a.b (no pattern)" grep -qx "a.b no" <<<"$answers"
check "a mount on root2 is not one under root (whole path)" grep -qx "root no" <<<"$answers"
check "a mount on root2" grep -qx "root2 yes" <<<"$answers"

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all debian-roots checks passed"
