#!/usr/bin/env bash
# The Windows release zip: the helper, our licence and the licence notices of everything linked
# into it; the helper imports only DLLs that every Windows system has (nothing to ship beside it).
# Usage: release_zip_test.sh ZIP OBJDUMP
set -uo pipefail
zip="${1:?zip}"
objdump="${2:?objdump of the mingw-w64 binutils}"
failures=0
work="$(mktemp -d "${TMPDIR:-/tmp}/windows-zip.XXXXXX")"
trap 'rm -rf "$work"' EXIT
check() {
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
check "the zip exists" test -s "$zip"
(cd "$work" && cmake -E tar xf "$zip") || { echo "FAILED: unpacking $zip"; exit 1; }
expected="ExternalBrowserHelper.exe
LICENSE
licenses/ICU-LICENSE.txt
licenses/OpenSSL-LICENSE.txt
licenses/gcc-runtime-library-exception.txt
licenses/mingw-w64-runtime-and-winpthreads.txt"
got="$(cd "$work" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
check "exactly the helper, LICENSE and the four notices" test "$got" = "$expected"
for notice in "$work"/licenses/*; do
    check "$(basename "$notice") is not empty" test -s "$notice"
done
imports="$("$objdump" -p "$work/ExternalBrowserHelper.exe" | sed -n 's/^\tDLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort)"
echo "imports: $(tr '\n' ' ' <<<"$imports")"
unexpected="$(grep -vxE 'advapi32\.dll|crypt32\.dll|iphlpapi\.dll|kernel32\.dll|msvcrt\.dll|mswsock\.dll|ole32\.dll|shell32\.dll|user32\.dll|ws2_32\.dll|wtsapi32\.dll' <<<"$imports")"
check "only system DLLs imported (not: ${unexpected:-none})" test -z "$unexpected"
check "the manifest makes UTF-8 the ANSI code page" \
    grep -qa '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>' \
    "$work/ExternalBrowserHelper.exe"
if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
