#!/usr/bin/env bash
# The Debian package as a user gets it: makes it with cpack from this build, checks its name and
# layout, unpacks it into a temporary root (dpkg-deb -x) and runs a complete login through the
# unpacked helper with the agent simulator and the mock identity provider. The browser is
# headless Chromium, or tests/packaging/follow-login.sh (curl) where Chromium is missing
# (PACKAGE_TEST_BROWSER=follow forces it).
# Usage: package_login_port29786_test.sh <build folder> <source folder> <version>
set -uo pipefail
build="${1:?build folder}"
source="${2:?source folder}"
version="${3:?version}"
sim="$build/tools/agent-sim/agent-sim"

# shellcheck source=../support/shell_checks.sh
. "$(dirname "$0")/../support/shell_checks.sh"
skip_unless_present "scripts/setup.sh --tests installs it" cpack dpkg-deb dpkg-shlibdeps
# Short, because Chromium's profile (and its sockets) live in it.
work="$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")"
trap 'remove_work_folder "$work"' EXIT

# 1. The package: one file with Debian's name, made from the helper's component only.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
    echo "FAILED: cpack"
    cat "$work/cpack.log"
    exit 1
fi
deb="$work/out/external-browser-helper_${version}_$(dpkg --print-architecture).deb"
check "cpack made $(basename "$deb")" test -f "$deb"
[[ -f "$deb" ]] || { ls -l "$work/out"; exit 1; }
check "Depends computed from the helper's libraries" \
    bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libc6 (>= ' "
dpkg-deb -x "$deb" "$work/root"
helper="$work/root/usr/libexec/external-browser-helper/ExternalBrowserHelper"
check "helper in /usr/libexec/external-browser-helper" test -x "$helper"
for doc in share/man/man1/ExternalBrowserHelper.1.gz share/doc/external-browser-helper/README.md.gz \
           share/doc/external-browser-helper/changelog.gz share/doc/external-browser-helper/copyright; do
    check "/usr/$doc present" test -s "$work/root/usr/$doc"
done
# gzip -n: no file name (flag bit 0x08) and no time stamp in the header.
gzip_n() { [[ "$(od -An -tx1 -j3 -N5 "$1" | tr -d ' \n')" == 0000000000 ]] && gzip -t "$1"; }
for gz in share/man/man1/ExternalBrowserHelper.1.gz share/doc/external-browser-helper/changelog.gz \
          share/doc/external-browser-helper/README.md.gz; do
    check "/usr/$gz made with gzip -n" gzip_n "$work/root/usr/$gz"
done
check "changelog names this version" \
    bash -c "zcat '$work/root/usr/share/doc/external-browser-helper/changelog.gz' |
             head -n 1 | grep -qF 'external-browser-helper ($version)'"
check "the tools are not in the package" test ! -e "$work/root/usr/bin"
check "--version of the unpacked helper" \
    test "$("$helper" --version 2>&1)" = "ExternalBrowserHelper $version"

# 2. A whole login through the unpacked helper.
if command -v chromium >/dev/null && [[ "${PACKAGE_TEST_BROWSER:-}" != follow ]]; then
    browser=(--env "BROWSER=$source/scripts/headless-browser.sh"
             --env "HEADLESS_PROFILE=$work/profile" --env HEADLESS_SECONDS=40)
    echo "browser: headless Chromium"
else
    browser=(--env "BROWSER=$source/tests/packaging/follow-login.sh")
    echo "browser: follow-login.sh (curl)"
fi
token="Pkg$RANDOM$RANDOM"
"$sim" --helper "$helper" --mock-idp --mock-token "$token" --timeout 30 "${browser[@]}" \
    --send '0:{login-auto}' --expect -2 --expect -3 --expect-return-page \
    >"$work/login.out" 2>"$work/login.err"
status=$?
check "login: exit status 0 (got $status)" test "$status" = 0
check "login: agent got -3 with exactly the token" \
    grep -qxF "{\"result\":-3,\"cookieValue\":\"$token\"}" "$work/login.out"
check "login: browser reached the return page" grep -qxF '{"returnPage":"/done"}' "$work/login.out"
check "login: the token is in no log line" bash -c "! grep -qF '$token' '$work/login.err'"

if ((failures > 0)); then
    echo "--- agent-sim output:"; cat "$work/login.out"
    echo "--- helper log (last lines):"; tail -n 20 "$work/login.err"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all package checks passed"
