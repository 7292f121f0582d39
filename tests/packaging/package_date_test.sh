#!/usr/bin/env bash
# The one date of a build, as the changelog and the manual page carry it: SOURCE_DATE_EPOCH when
# set, else the EBH_RELEASE_DATE setting, else the last commit's date, else (a tree without .git)
# the release date of the version. Configures copies of the source only; builds nothing.
# Usage: package_date_test.sh <source folder>
set -uo pipefail
source="${1:?source folder}"
# shellcheck source=../support/shell_checks.sh
. "$(dirname "$0")/../support/shell_checks.sh"
skip_unless_present "scripts/setup.sh installs it" cmake ninja git
work="$(mktemp -d "${TMPDIR:-/tmp}/package-date-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

# configure TREE [ARGS...]: configures TREE's build folder with ARGS; prints its changelog's
# date line and its manual page's date.
configure() {
    local tree="$1"
    shift
    rm -rf "$tree/build"
    cmake -S "$tree" -B "$tree/build" -G Ninja -DBUILD_TESTING=OFF "$@" >"$work/configure.log" 2>&1 ||
        { echo "FAILED: configure $*"; tail -n 20 "$work/configure.log"; return 1; }
    sed -n 's/^ -- .*  //p' "$tree/build/packaging/changelog"
    sed -n 's/^\.TH [^"]*"\([^"]*\)".*/\1/p' "$tree/build/packaging/ExternalBrowserHelper.1"
}

# The tree without .git: every file of the source but its build folders.
mkdir -p "$work/plain"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/plain" -xf -
version_date="$(sed -n 's/^set(EBH_VERSION_DATE "\(.*\)")$/\1/p' "$source/cmake/SourceDate.cmake")"
expected="$(LC_ALL=C date -u -d "$version_date" '+%a, %d %b %Y %H:%M:%S +0000')"
expected_day="$(date -u -d "$version_date" +%Y-%m-%d)"
check "without .git: the version's release date" \
    test "$(configure "$work/plain")" = "$expected"$'\n'"$expected_day"
check "EBH_RELEASE_DATE as a date" test "$(configure "$work/plain" \
    -DEBH_RELEASE_DATE='2027-01-01 10:00:00 UTC')" = $'Fri, 01 Jan 2027 10:00:00 +0000\n2027-01-01'
check "EBH_RELEASE_DATE in seconds" test "$(configure "$work/plain" \
    -DEBH_RELEASE_DATE=1700000000)" = $'Tue, 14 Nov 2023 22:13:20 +0000\n2023-11-14'
check "SOURCE_DATE_EPOCH before EBH_RELEASE_DATE" test "$(SOURCE_DATE_EPOCH=86400 configure \
    "$work/plain" -DEBH_RELEASE_DATE=1700000000)" = $'Fri, 02 Jan 1970 00:00:00 +0000\n1970-01-02'
check "a date that is no date stops the configuration" \
    bash -c "! cmake -S '$work/plain' -B '$work/plain/bad' -G Ninja -DBUILD_TESTING=OFF \
             -DEBH_RELEASE_DATE='the day after tomorrow, maybe' >/dev/null 2>&1"

# A checkout: the last commit's date.
git -C "$work/plain" init -q
git -C "$work/plain" add -A
GIT_COMMITTER_DATE='2026-02-03T04:05:06Z' git -C "$work/plain" -c user.name=t -c user.email=t@t \
    commit -qm test
check "a checkout: its last commit's date" \
    test "$(configure "$work/plain")" = $'Tue, 03 Feb 2026 04:05:06 +0000\n2026-02-03'

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all build-date checks passed"
