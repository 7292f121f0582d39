#!/usr/bin/env bash
# The Windows release is reproducible: two clones of the same commit, at paths of different
# lengths, built one after the other in different time zones, give the same exe and the same zip,
# byte for byte, and so does the unstripped exe published beside the zip. The exe's PE time stamp
# is the commit's time, and neither build's path is in it.
# Usage: reproducible_build_test.sh SOURCE DEPS OBJDUMP [REVISION]
#   SOURCE    a git checkout of the tree (its committed REVISION is built, default HEAD)
#   DEPS      the Windows dependency folder (scripts/setup-windows.sh)
set -uo pipefail
source_dir="${1:?source checkout}"
deps="${2:?Windows dependency folder}"
objdump="${3:?objdump of the mingw-w64 binutils}"
revision="${4:-HEAD}"
commit="$(git -C "$source_dir" rev-parse --verify "$revision^{commit}")" || {
    echo "FAILED: $source_dir has no commit $revision"
    exit 1
}
failures=0
check() {
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

work="$(mktemp -d "${TMPDIR:-/tmp}/windows-repro.XXXXXX")"
trap 'rm -rf "$work"' EXIT
clones=("$work/a" "$work/second/clone/at/a/longer/path")
zip_name=""
builds=0
# Clones the commit into $1 and builds the release zip there; TZ is $2.
build_clone() {
    local dir="$1" tz="$2" log="$work/build-$((++builds)).log"
    git clone -q --no-checkout "$source_dir" "$dir" >"$log" 2>&1 &&
        git -C "$dir" checkout -q --detach "$commit" >>"$log" 2>&1 &&
        (cd "$dir" && TZ="$tz" cmake --preset windows -DBUILD_TESTING=OFF -DEBH_WINDOWS_DEPS="$deps" \
            >>"$log" 2>&1) &&
        TZ="$tz" cmake --build "$dir/build/windows" --target windows_zip >>"$log" 2>&1
    local rc=$?
    if ((rc != 0)); then
        echo "FAILED: the build in $dir; the end of its log:"
        tail -n 30 "$log"
    fi
    return "$rc"
}
build_clone "${clones[0]}" UTC || exit 1
first_done="$(date +%s)"
# The second link happens in another second than the first, at the least.
while (($(date +%s) <= first_done + 1)); do sleep 1; done
build_clone "${clones[1]}" Pacific/Auckland || exit 1

for dir in "${clones[@]}"; do
    found=("$dir"/build/windows/ExternalBrowserHelper-*-windows-x86_64.zip)
    check "one release zip in $dir" test "${#found[@]}" -eq 1 -a -f "${found[0]}"
    zip_name="$(basename "${found[0]}")"
done
zip_a="${clones[0]}/build/windows/$zip_name"
zip_b="${clones[1]}/build/windows/$zip_name"
exe_a="${clones[0]}/build/windows/release/${zip_name%.zip}/ExternalBrowserHelper.exe"
exe_b="${clones[1]}/build/windows/release/${zip_name%.zip}/ExternalBrowserHelper.exe"
check "the stripped exes are identical" cmp "$exe_a" "$exe_b"
check "the zips are identical" cmp "$zip_a" "$zip_b"
check "the unstripped exes beside them are identical" \
    cmp "${zip_a%.zip}-unstripped.exe" "${zip_b%.zip}-unstripped.exe"
lacks() { ! grep -qaF -- "$1" "$2"; }  # <text> <file>
for dir in "${clones[@]}"; do
    check "no path of $dir in the exe built there" lacks "$dir" \
        "$dir/build/windows/release/${zip_name%.zip}/ExternalBrowserHelper.exe"
done
commit_time="$(git -C "$source_dir" log -1 --format=%ct "$commit")"
expected="$(LC_ALL=C TZ=UTC date -d "@$commit_time" '+%a %b %e %H:%M:%S %Y')"
# objdump shows the stamp in the time zone of its own run.
stamp="$(LC_ALL=C TZ=UTC "$objdump" -p "$exe_a" | sed -n 's/^Time\/Date[[:space:]]*//p')"
check "the PE time stamp is the commit's time, $expected (it is $stamp)" test "$stamp" = "$expected"

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
