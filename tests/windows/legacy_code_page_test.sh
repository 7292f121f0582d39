#!/usr/bin/env bash
# The Windows programs on a system that ignores the manifest's UTF-8 code page (Windows before
# 10 1903): copies of the helper and of the text conversions' unit tests whose manifest lost its
# activeCodePage element run under Wine with the ANSI code page 1252. The conversions must still
# be UTF-8 (the unit tests pass unchanged), and the helper says so in one 'I' line at start; the
# helper as built says nothing of the kind.
# Usage: legacy_code_page_test.sh WINDOWS-BUILD
set -uo pipefail
build="${1:?Windows build folder}"
helper="$build/ExternalBrowserHelper/ExternalBrowserHelper.exe"
conversions="$build/tests/Common/Base/base_StringConv.exe"
# shellcheck source=../support/shell_checks.sh
. "$(dirname "$0")/../support/shell_checks.sh"
skip_unless_present "scripts/setup.sh --tests --windows" wine python3
use_wine "$build"
work="$(mktemp -d "${TMPDIR:-/tmp}/windows-codepage.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Copies PROGRAM to COPY with the element renamed (same length, so the resource stays valid).
neutralise() {
    python3 - "$1" "$2" <<'PY'
import sys
element = b'<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>'
data = open(sys.argv[1], "rb").read()
if data.count(element) != 1:
    sys.exit("no single activeCodePage element in " + sys.argv[1])
open(sys.argv[2], "wb").write(data.replace(element, element.replace(b"activeCodePage", b"inactiveCodePg")))
PY
}
check "the helper's manifest neutralised" neutralise "$helper" "$work/helper.exe"
check "the conversion tests' manifest neutralised" neutralise "$conversions" "$work/conversions.exe"

wine "$work/conversions.exe" >"$work/conversions.log" 2>&1
status=$?
check "the conversion tests pass with code page 1252 (status $status)" test "$status" = 0

line="The system's code page for narrow text is 1252, not UTF-8: text is converted as UTF-8"
# Port 0: the helper fails its registration without connecting anywhere.
wine "$work/helper.exe" 0 2>"$work/legacy.err"
status=$?
tr -d '\r' <"$work/legacy.err" >"$work/legacy.log"
check "without the code page: exit status 255 for port 0 (got $status)" test "$status" = 255
check "without the code page: one 'I' line says the conversions are UTF-8" \
    test "$(grep -cE "\\] I main \\(ExternalBrowserHelper\\.cpp:[0-9]+\\): $line\$" "$work/legacy.log")" = 1
wine "$helper" 0 2>"$work/built.err"
tr -d '\r' <"$work/built.err" >"$work/built.log"
check "as built: no such line" bash -c "! grep -qF 'not UTF-8' '$work/built.log'"
check "as built: the helper did run" grep -q ' tsm_webhelper\[' "$work/built.log"

if ((failures > 0)); then
    echo "--- conversion tests:"; tail -n 20 "$work/conversions.log"
    echo "--- helper without the code page:"; cat "$work/legacy.log"
    echo "$failures check(s) failed"
    exit 1
fi
