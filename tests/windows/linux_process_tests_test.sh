#!/usr/bin/env bash
# The Linux process tests of the helper, run against the Windows helper under Wine: each test
# starts the program in EBH_TEST_HELPER, here a script that runs ExternalBrowserHelper.exe
# through Wine, and checks its wire bytes, log lines and exit codes as for the Linux helper. Wine's
# browser is browser-from-environment.sh, which hands the URL to the test's BROWSER program.
#
# Left out, Linux-only by nature or beyond what Wine shows:
#   HelperRefusals.BrowserHoldsNoneOfTheHelpersStreamsAndLeadsItsOwnSession
#       the browser's session and descriptors (setsid, /proc/<pid>/fd)
#   HelperFaults.AgentClosingTheChannelEndsTheHelperWithZero,
#   HelperFaults.BrowserFailuresAnswerMinusFiveAndAHangingBrowserCountsAsOpened
#       a browser that fails or hangs: Wine's winebrowser starts the browser without waiting and
#       exits with 0, so the helper sees neither
#   HelperFaults.AgentThatNeverReadsNeitherBlocksNorGrowsTheHelper
#       the helper's resident memory from /proc, and Wine's own memory on top of it
#   HelperFaults.DescriptorShortageIsSurvivedAndTheTokenPathWorksOnceFree,
#   HelperFaults.TerminateDuringADescriptorShortageEndsQuietly
#       descriptor limits (prlimit); Windows sockets have none
#   HelperFaults.IdleConnectionsBeyondTheDescriptorLimitGoAtTheDeadline
#       descriptor limits (prlimit) again
#   HelperFaults.StalledBodiesAreLetGoAtTheReadDeadline,
#   HelperFaults.MemoryComesBackAfterAThousandIdleConnectionsClose
#       the helper's resident memory from /proc again
#   HelperProcess.TakenPortEndsStartWithMinusOne
#       the line that names the port's holder by its Linux pid: Wine's TCP table names no owner
#       of a listening socket, so the line says the holder could not be found (checked in
#       windows_helper_port29786_test.sh; the bind failure and -1 are the same)
#   HelperPeers_port29786, HelperLoad_port29786: other users (setuid) and descriptor limits
# Usage: linux_process_tests_test.sh LINUX-BUILD WINDOWS-BUILD SOURCE
set -uo pipefail
linux="${1:?Linux build folder}"
build="${2:?Windows build folder}"
source="${3:?source folder}"
exe="$build/ExternalBrowserHelper/ExternalBrowserHelper.exe"
tests="$linux/tests/ExternalBrowserHelper"
# shellcheck source=../support/shell_checks.sh
. "$(dirname "$0")/../support/shell_checks.sh"
skip_unless_present "scripts/setup.sh --tests --windows; the release build" \
    wine "$tests/helper_ExternalBrowserHelper_port29786"
use_wine "$build"
work="$(mktemp -d "${TMPDIR:-/tmp}/windows-process.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cat >"$work/helper" <<WRAPPER
#!/bin/sh
exec wine "$exe" "\$@"
WRAPPER
chmod +x "$work/helper"
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers \
    /d "$source/tests/windows/browser-from-environment.sh" /f >/dev/null 2>&1
export EBH_TEST_HELPER="$work/helper" EBH_TEST_HELPER_UNDER_WINE=1
export PROJECT_SOURCE_DIR="$source" PROJECT_BINARY_DIR="$linux"

failures=0
run() {  # run TEST-PROGRAM [GTEST-FILTER]
    local program="$1" filter="${2:-*}"
    if "$tests/$program" --gtest_filter="$filter" >"$work/$program.log" 2>&1; then
        echo "ok: $program ($(grep -c '^\[       OK \]' "$work/$program.log") tests)"
    else
        echo "FAILED: $program"
        grep -E '^\[  FAILED  \]|Failure|Which is|Expected' "$work/$program.log" | head -n 40
        echo "--- the end of its output:"
        tail -n 40 "$work/$program.log"
        failures=$((failures + 1))
    fi
}
run helper_ExternalBrowserHelper_port29786 '*-*.TakenPortEndsStartWithMinusOne'
run helper_HelperRefusals_port29786 '*-*.BrowserHoldsNoneOfTheHelpersStreamsAndLeadsItsOwnSession'
run helper_InternationalHosts_port29786
run helper_HelperLog_port29786_threads
run helper_HelperFaults_port29786 \
    '*-*.AgentClosingTheChannelEndsTheHelperWithZero:*.BrowserFailuresAnswerMinusFiveAndAHangingBrowserCountsAsOpened:*.AgentThatNeverReadsNeitherBlocksNorGrowsTheHelper:*.DescriptorShortage*:*.TerminateDuringADescriptorShortageEndsQuietly:*.IdleConnectionsBeyondTheDescriptorLimitGoAtTheDeadline:*.StalledBodiesAreLetGoAtTheReadDeadline:*.MemoryComesBackAfterAThousandIdleConnectionsClose'
if ((failures > 0)); then
    echo "$failures program(s) failed"
    exit 1
fi
