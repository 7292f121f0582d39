#!/usr/bin/env bash
# Runs the README's two commands on a minimal Debian 13 (trixie): builds a root with debootstrap
# from the Debian mirror this machine already uses, installs the project's packages there while
# it still has the network (scripts/setup.sh --tests --browser), puts a plain clone of this
# repository's current commit into it, then runs scripts/demo.sh and scripts/test.sh inside it
# (chroot) in a private network namespace, where only loopback exists (the browser test may
# skip there). Prints each command's result and whether /tmp of the root holds anything new.
# Usage: scripts/check-debian13.sh [--keep] [--state DIR]
#   --state DIR  where the root is built (default /var/tmp/ebh-check-debian13); removed at the
#                end unless --keep is given. A kept root is used again by the next run.
# Needs root (debootstrap, chroot, unshare). Takes a while: the whole test command runs there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
state=/var/tmp/ebh-check-debian13
keep=0
while (($#)); do
    case "$1" in
        --keep) keep=1; shift ;;
        --state) state="${2:?--state needs a folder}"; shift 2 ;;
        -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
        --version) exec "$root/scripts/project-version.sh" check-debian13.sh ;;
        *) echo "check-debian13.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
# shellcheck source=debian-roots.sh
. "$root/scripts/debian-roots.sh"
require_root_tools check-debian13.sh

# The Debian mirror of this machine: the first source whose suite is a Debian release (not its
# security archive), from one-line or deb822 source files.
mirror="$(
    {
        sed -n 's/^[[:space:]]*deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]\{1,\}\)\{0,1\}\([^[:space:]]*\)[[:space:]]\{1,\}\([a-z]*\)[[:space:]].*/\2 \3/p' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
        for file in /etc/apt/sources.list.d/*.sources; do
            [[ -f "$file" ]] || continue
            awk 'BEGIN{RS=""} {u=""; s=""; for (i = 1; i <= NF; i++) {
                     if ($i == "URIs:") u = $(i + 1); if ($i == "Suites:") s = $(i + 1) }
                 if (u != "") print u, s}' "$file"
        done
    } | awk '$2 ~ /^(bookworm|trixie|forky|sid|stable|testing|unstable)$/ && $1 !~ /security/ {print $1; exit}'
)"
mirror="${mirror:-http://deb.debian.org/debian}"
target="$state/root"
src=/src/ExternalBrowserHelper
echo "debian13: state in $state, mirror $mirror"

cleanup() {
    unmount_all
    if ((keep == 0)) && [[ -d "$state" ]]; then
        # Never remove through a mount that is still there.
        if mounted_under "$target"; then
            echo "debian13: $target still has mounts; left in place" >&2
        else
            rm -rf --one-file-system "$state"
        fi
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$state"
if [[ ! -x "$target/usr/bin/apt-get" ]]; then
    echo "debian13: debootstrap trixie (minbase)"
    rm -rf --one-file-system "$target"
    debootstrap_minbase trixie "$target" "$mirror" "$state/debootstrap.log"
fi
prepare_root "$target"

# A plain clone of the current commit: what a new user gets (uncommitted changes are not in it).
rm -rf --one-file-system "$target$src"
mkdir -p "$(dirname "$target$src")"
git clone -q --no-hardlinks "$root" "$target$src"
echo "debian13: cloned $(git -C "$target$src" log -1 --format='%h %s' | cut -c1-70)"

# Commands in the root run in the clone with a clean environment.
in_root_command=(chroot "$target" "${root_environment[@]}" bash -c)
in_root() { "${in_root_command[@]}" "cd $src && $1"; }
echo "debian13: installing the packages (with the network)"
in_root 'scripts/setup.sh --tests --browser' >"$state/setup.log" 2>&1 ||
    { tail -n 30 "$state/setup.log"; exit 1; }
# shellcheck disable=SC2016  # the command expands inside the chroot
echo "debian13: $(in_root 'g++ --version | head -n 1; cmake --version | head -n 1; dpkg-query -W -f="\${Package} \${Version}\n" "libboost1.*-dev" | grep -v "^\S* $"; clang --version | head -n 1' | paste -sd';' | sed 's/;/; /g')"

find "$target/tmp" -mindepth 1 -maxdepth 1 | sort >"$state/tmp.before"
# run NAME COMMAND: one README command in the root, in a network namespace with only loopback.
run() {
    local name="$1" command="$2" status=0
    echo "debian13: running $command (private network namespace)"
    unshare -n bash -c 'ip link set lo up && exec "$@"' _ "${in_root_command[@]}" \
        "cd $src && $command" >"$state/$name.log" 2>&1 || status=$?
    echo "$status" >"$state/$name.status"
}
run demo scripts/demo.sh
run test scripts/test.sh
find "$target/tmp" -mindepth 1 -maxdepth 1 | sort >"$state/tmp.after"

echo "=== debian13 results"
failed=0
for name in demo test; do
    status="$(cat "$state/$name.status")"
    echo "$name.sh: exit $status"
    if [[ "$name" == demo ]]; then
        grep '^demo:' "$state/demo.log" | sed 's/^/  /'
    else
        grep -E '^=== |tests passed|tests failed out of|^total:|SKIPPED|^fuzz_' "$state/test.log" | sed 's/^/  /'
    fi
    if [[ "$status" != 0 ]]; then
        failed=1
        echo "--- end of $name.sh's output:"
        tail -n 40 "$state/$name.log"
    fi
done
new_tmp="$(comm -13 "$state/tmp.before" "$state/tmp.after" | sed "s#^$target##")"
if [[ -z "$new_tmp" ]]; then
    echo "/tmp: nothing new"
else
    echo "/tmp: new entries:"
    while IFS= read -r entry; do
        echo "  $entry"
    done <<<"$new_tmp"
    failed=1
fi
if ((failed)); then
    echo "debian13: FAILED"
    exit 1
fi
echo "debian13: passed"
