#!/usr/bin/env bash
# Two builds of the same commit make the same packages, bit for bit: two clones at different
# paths, one built in its own build/release, the other in a build folder outside the clone with
# another name, under umasks 022 and 027, started at different times, SOURCE_DATE_EPOCH unset.
# Only the helper and its documents are built (what the package holds), then packaged with cpack.
# Usage: package_reproducible_test.sh <source folder> <version>
set -uo pipefail
source="${1:?source folder}"
version="${2:?version}"
# shellcheck source=../support/shell_checks.sh
. "$(dirname "$0")/../support/shell_checks.sh"
skip_unless_present "scripts/setup.sh installs it" cmake ninja cpack dpkg-deb dpkg-shlibdeps file
work="$(mktemp -d "${TMPDIR:-/tmp}/reproducible-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

# clone DEST: the source's last commit (what a builder gets), or a copy of its files where the
# source is no git checkout.
clone() {
    if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git clone -q --no-hardlinks "$source" "$1"
    else
        mkdir -p "$1" && tar -C "$source" --exclude=./build -cf - . | tar -C "$1" -xf -
    fi
}

# build UMASK CLONE BUILD OUT: configures with the release preset (warnings are errors there),
# builds the package's targets and packages into OUT; prints the second it started.
build() {
    (
        umask "$1"
        date +%s
        cmake --preset release -S "$2" -B "$3" -DBUILD_TESTING=OFF >"$work/$(basename "$4").log" 2>&1 &&
            cmake --build "$3" --target ExternalBrowserHelper installed_docs \
                >>"$work/$(basename "$4").log" 2>&1 &&
            cpack --config "$3/CPackConfig.cmake" -G DEB -B "$4" >>"$work/$(basename "$4").log" 2>&1
    )
}

arch="$(dpkg --print-architecture)"
clone "$work/first/ExternalBrowserHelper"
clone "$work/second-clone/src"
if ! started1="$(build 022 "$work/first/ExternalBrowserHelper" \
        "$work/first/ExternalBrowserHelper/build/release" "$work/out1")"; then
    echo "FAILED: first build"; tail -n 40 "$work/out1.log"; exit 1
fi
sleep 1  # at least a second apart, even for a build that takes less
if ! started2="$(build 027 "$work/second-clone/src" "$work/elsewhere/package-build" "$work/out2")"; then
    echo "FAILED: second build"; tail -n 40 "$work/out2.log"; exit 1
fi
check "the builds started at different times ($started1, $started2)" test "$started1" != "$started2"

for name in "external-browser-helper_${version}_$arch.deb" \
            "external-browser-helper-dbgsym_${version}_$arch.ddeb"; do
    check "$name made twice" test -s "$work/out1/$name" -a -s "$work/out2/$name"
    check "$name: the same bytes" cmp "$work/out1/$name" "$work/out2/$name"
done

# What would differ, where it does: listings, control fields, the helper's strings.
deb="external-browser-helper_${version}_$arch.deb"
helper=usr/libexec/external-browser-helper/ExternalBrowserHelper
for n in 1 2; do
    [[ -s "$work/out$n/$deb" ]] || continue
    dpkg-deb -c "$work/out$n/$deb" >"$work/list$n"
    dpkg-deb -x "$work/out$n/$deb" "$work/root$n"
done
if [[ -d "$work/root1" && -d "$work/root2" ]]; then
    check "the same file list, modes and dates" diff "$work/list1" "$work/list2"
    check "the helper is 0755 under umask 027" \
        test "$(stat -c %a "$work/root2/$helper")" = 755
    check "the folders are 0755 under umask 027" \
        test -z "$(find "$work/root2" -type d ! -perm 0755)"
    check "no folder of either build in the helper" \
        bash -c "! grep -qaE '$work|/first/|second-clone|package-build' '$work/root1/$helper' '$work/root2/$helper'"
fi

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all reproducibility checks passed"
