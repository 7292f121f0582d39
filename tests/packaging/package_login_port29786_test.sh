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
skip_unless_present "scripts/setup.sh installs it" cpack dpkg-deb dpkg-shlibdeps file readelf
# Short, because Chromium's profile (and its sockets) live in it.
work="$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")"
trap 'remove_work_folder "$work"' EXIT

# 1. The package: one file with Debian's name, made from the helper's component only.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
    echo "FAILED: cpack"
    cat "$work/cpack.log"
    exit 1
fi
arch="$(dpkg --print-architecture)"
deb="$work/out/external-browser-helper_${version}_$arch.deb"
ddeb="$work/out/external-browser-helper-dbgsym_${version}_$arch.ddeb"
check "cpack made $(basename "$deb")" test -f "$deb"
[[ -f "$deb" ]] || { ls -l "$work/out"; exit 1; }
# On Debian the version carries the release: ~deb12, ~deb13.
release=""
if (. /etc/os-release && [[ "$ID" == debian && "${VERSION_ID:-}" =~ ^[0-9]+$ ]]); then
    release="~deb$(. /etc/os-release && echo "$VERSION_ID")"
fi
check "version $version ends with the release's suffix '$release'" \
    test "${version%"$release"}$release" = "$version"
check "Version field is $version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "Depends computed from the helper's libraries" \
    bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libc6 (>= ' "
check "Recommends sensible-utils (sensible-browser)" \
    bash -c "dpkg-deb -f '$deb' Recommends | grep -qw 'sensible-utils'"
dpkg-deb -x "$deb" "$work/root"
helper="$work/root/usr/libexec/external-browser-helper/ExternalBrowserHelper"
check "helper in /usr/libexec/external-browser-helper" test -x "$helper"
doc=share/doc/external-browser-helper
for file in share/man/man1/ExternalBrowserHelper.1.gz $doc/README.md $doc/changelog.gz \
            $doc/copyright $doc/docs/agent-protocol.md $doc/docs/identity-provider.md \
            $doc/docs/deployment.md $doc/docs/troubleshooting.md $doc/docs/behaviour.md; do
    check "/usr/$file present" test -s "$work/root/usr/$file"
done
# Every relative link of the installed documents leads to an installed file.
broken_links() {
    local file target
    for file in "$work/root/usr/$doc/README.md" "$work/root/usr/$doc"/docs/*.md; do
        while IFS= read -r target; do
            target="${target%%#*}"
            [[ -z "$target" || "$target" == *:* ]] && continue
            [[ -e "$(dirname "$file")/$target" ]] || echo "${file#"$work/root"}: $target"
        done < <(grep -o '\]([^)]*)' "$file" | sed 's/^](\(.*\))$/\1/')
    done
}
check "the installed documents' links work there" test -z "$(broken_links | tee "$work/links")"
cat "$work/links"
man="$(zcat "$work/root/usr/share/man/man1/ExternalBrowserHelper.1.gz")"
check "the manual page has a section on the channel" grep -q "^.SH THE AGENT'S CHANNEL" <<<"$man"
check "the manual page names the installed documents" \
    bash -c "sed -n '/^.SH SEE ALSO/,\$p' | grep -qF docs/troubleshooting.md" <<<"$man"
# Both addresses the helper serves, as its --help names them.
for address in 127.0.0.1:29786 '[::1]:29786'; do
    check "the manual page's description names $address" \
        bash -c "sed -n '/^.SH DESCRIPTION/,/^.SH THE/p' | grep -qxF '.B $address'" <<<"$man"
    check "the package's description names $address" \
        bash -c "dpkg-deb -f '$deb' Description | grep -qF -- '$address'"
done
# gzip -n: no file name (flag bit 0x08) and no time stamp in the header.
gzip_n() { [[ "$(od -An -tx1 -j3 -N5 "$1" | tr -d ' \n')" == 0000000000 ]] && gzip -t "$1"; }
for gz in share/man/man1/ExternalBrowserHelper.1.gz $doc/changelog.gz; do
    check "/usr/$gz made with gzip -n" gzip_n "$work/root/usr/$gz"
done
check "changelog names this version" \
    bash -c "zcat '$work/root/usr/$doc/changelog.gz' | head -n 1 |
             grep -qF 'external-browser-helper ($version)'"
check "modes: folders and the helper 0755, everything else 0644" \
    test -z "$(find "$work/root" \( -type d ! -perm 0755 \) -o \( -type f ! -perm 0644 \
                    ! -path '*/libexec/*' \) -o \( -type f -path '*/libexec/*' ! -perm 0755 \))"

# The debug symbols: the helper's Build ID, and line tables that name its sources.
check "cpack made $(basename "$ddeb")" test -f "$ddeb"
if [[ -f "$ddeb" ]]; then
    build_id="$(LC_ALL=C readelf -n "$helper" | sed -n 's/.*Build ID: //p')"
    check "debug symbols for Build ID $build_id" test "$(dpkg-deb -f "$ddeb" Build-Ids)" = "$build_id"
    dpkg-deb -x "$ddeb" "$work/dbg"
    debug="$work/dbg/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
    check "the debug file is /usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" test -s "$debug"
    LC_ALL=C readelf --debug-dump=info --dwarf-depth=1 "$debug" >"$work/units" 2>/dev/null
    check "the debug file names the helper's sources under /usr/src/external-browser-helper" \
        grep -q 'DW_AT_name.*: /usr/src/external-browser-helper/ExternalBrowserHelper/ExternalBrowserHelper.cpp$' \
        "$work/units"
    check "the debug file names no folder of the build" bash -c "! grep -qF '$build' '$work/units'"
    check "the helper itself is stripped" bash -c "! LC_ALL=C readelf -S '$helper' | grep -q '\.debug_line'"
fi
# lintian, where it is installed: no error and no warning.
if command -v lintian >/dev/null; then
    lintian --no-cfg "$deb" "$ddeb" >"$work/lintian.log" 2>&1
    check "lintian: no E: or W: tag" bash -c "! grep -E '^[EW]: ' '$work/lintian.log'"
else
    echo "lintian is not installed (scripts/setup.sh --tests installs it): not run"
fi
check "the tools are not in the package" test ! -e "$work/root/usr/bin"
check "--version of the unpacked helper" \
    test "$("$helper" --version 2>&1)" = "ExternalBrowserHelper ${version%%~*}"

# Without the tools that compute the Depends, cpack fails and leaves no package (it would write
# one without dependencies). Each is hidden in a mount namespace of its own, where one can be made.
if unshare -m true 2>/dev/null; then
    : >"$work/not-a-program"
    for tool in dpkg-shlibdeps file; do
        rm -rf "$work/hidden"
        # shellcheck disable=SC2016  # expanded by the inner shell
        unshare -m sh -c 'mount --bind "$1" "$(command -v "$2")" && shift 2 && exec "$@"' _ \
            "$work/not-a-program" "$tool" cpack --config "$build/CPackConfig.cmake" -G DEB \
            -B "$work/hidden" >"$work/hidden.log" 2>&1
        status=$?
        check "without $tool: cpack fails (got $status)" test "$status" != 0
        check "without $tool: says that $tool is missing" grep -qF "$tool is missing" "$work/hidden.log"
        check "without $tool: no package" test -z "$(find "$work/hidden" -maxdepth 1 -name '*.deb')"
    done
else
    echo "no mount namespace here: cpack without dpkg-shlibdeps or file not tried"
fi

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
