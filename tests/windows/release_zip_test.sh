#!/usr/bin/env bash
# The Windows release zip: the helper, our licence and the licence notices of everything linked
# into it; the helper imports only DLLs that every Windows system has (nothing to ship beside it).
# It is small enough to ship (ICU's data reduced to what the helper reads) and carries a version
# resource with the project's version and licence holder.
# Usage: release_zip_test.sh ZIP OBJDUMP WINDRES VERSION LICENSE
set -uo pipefail
zip="${1:?zip}"
objdump="${2:?objdump of the mingw-w64 binutils}"
windres="${3:?windres of the mingw-w64 binutils}"
version="${4:?the project version}"
license="${5:?the project LICENSE}"
max_exe_bytes=8000000
max_zip_bytes=4000000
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
exe_bytes="$(stat -c %s "$work/ExternalBrowserHelper.exe")"
zip_bytes="$(stat -c %s "$zip")"
check "the exe is at most $max_exe_bytes bytes ($exe_bytes)" test "$exe_bytes" -le "$max_exe_bytes"
check "the zip is at most $max_zip_bytes bytes ($zip_bytes)" test "$zip_bytes" -le "$max_zip_bytes"

# The version resource, read back from the exe as resource script text.
resources="$("$windres" -i "$work/ExternalBrowserHelper.exe" -O rc 2>&1)"
versioninfo="$(awk '/VERSIONINFO$/ { on = 1 } on { print } on && /^END$/ { exit }' <<<"$resources")"
IFS=. read -r major minor patch tweak <<<"$version"
numbers="$major, $minor, ${patch:-0}, ${tweak:-0}"
copyright="$(grep -m1 '^Copyright ' "$license")"
holder="$(sed -E 's/^Copyright [0-9-]+ //' <<<"$copyright")"
has_line() { grep -qxF -- "$1" <<<"$versioninfo"; }
check "a version resource" test -n "$versioninfo"
check "file version $numbers" has_line " FILEVERSION $numbers"
check "product version $numbers" has_line " PRODUCTVERSION $numbers"
check "an application, not a library" has_line " FILETYPE 0x1"
for value in "FileVersion\", \"$version" "ProductVersion\", \"$version" \
             "LegalCopyright\", \"$copyright" "CompanyName\", \"$holder" \
             "OriginalFilename\", \"ExternalBrowserHelper.exe" \
             "ProductName\", \"Tesmaro External Web Browser Helper"; do
    check "value \"$value\"" has_line "      VALUE \"$value\""
done
check "a file description" grep -qE '^      VALUE "FileDescription", ".+"$' <<<"$versioninfo"
check "U.S. English in UTF-16" has_line '    VALUE "Translation", 0x409, 1200'

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
