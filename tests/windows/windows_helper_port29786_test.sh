#!/usr/bin/env bash
# The Windows helper under Wine, driven by the Linux agent simulator: --version, the exit status
# of a wrong command line, and one complete login. The browser is tests/packaging/follow-login.sh,
# registered as Wine's browser (HKCU\Software\Wine\WineBrowser, "Browsers"), so that the helper's
# ShellExecuteExW on the login URL reaches it through winebrowser. The agent must get exactly the
# token, and the helper must exit 0 after browser command -2.
#
# Exceptions to the Linux tests, from Wine: its TCP table names no owning process (id 0) for
# listening and accepted sockets, so the helper's start-up self-check finds the peer-user check
# unavailable and turns it off with its 'E' line (checked below), and the IPC channel logs that
# its agent's end is not checked. A Linux parent of Wine sees exit status 255 for the helper's
# -1, as for the Linux helper; a Windows parent (cmd.exe under Wine) sees -1.
# Usage: windows_helper_port29786_test.sh WINDOWS-BUILD SOURCE LINUX-AGENT-SIM
set -uo pipefail
build="${1:?Windows build folder}"
source="${2:?source folder}"
sim="${3:?the Linux agent-sim}"
exe="$build/ExternalBrowserHelper/ExternalBrowserHelper.exe"
# shellcheck source=../support/shell_checks.sh
. "$(dirname "$0")/../support/shell_checks.sh"
skip_unless_present "scripts/setup.sh --tests --windows; the release build" wine curl "$sim"
use_wine "$build"
work="$(mktemp -d "${TMPDIR:-/tmp}/windows-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT

version="$(wine "$exe" --version 2>&1 | tr -d '\r')"
check "--version under Wine ($version)" bash -c "[[ '$version' == 'ExternalBrowserHelper '* ]]"
wine "$exe" 2>"$work/noargs.err"
status=$?
check "no argument: exit status 255 (got $status)" test "$status" = 255
check "no argument: the fatal line with the count 1" \
    grep -qE '\] E main \(ExternalBrowserHelper\.cpp:[0-9]+\): Fatal: unexpected number of arguments: 1$' \
    "$work/noargs.err"

# A Windows parent: a batch file of cmd.exe reads the exit code (GetExitCodeProcess, a signed
# 32-bit value for %errorlevel%), where the Linux parent of Wine sees only its low 8 bits.
printf '@echo off\r\n%%*\r\necho status=%%errorlevel%%\r\n' >"$work/parent.bat"
windows_status() { # <arguments of the helper>...: the status that cmd.exe saw
    wine cmd /c "$(winepath -w "$work/parent.bat")" "$(winepath -w "$exe")" "$@" 2>/dev/null |
        tr -d '\r' | sed -n 's/^status=//p' | tail -n 1
}
for row in "-1|" "0|--version" "0|--help"; do
    expected="${row%%|*}"
    args=()
    [[ -n "${row#*|}" ]] && args=("${row#*|}")
    got="$(windows_status "${args[@]}")"
    check "a Windows parent sees $expected for '${args[*]}' (got '$got')" test "$got" = "$expected"
done

# The helper as agent-sim starts it: a program that takes the port as its one argument.
cat >"$work/helper" <<WRAPPER
#!/bin/sh
exec wine "$exe" "\$@"
WRAPPER
chmod +x "$work/helper"
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$source/tests/packaging/follow-login.sh" \
    /f >/dev/null 2>&1
check "follow-login.sh registered as Wine's browser" \
    bash -c "wine reg query 'HKCU\\Software\\Wine\\WineBrowser' /v Browsers 2>/dev/null |
             tr -d '\\r' | grep -qF 'follow-login.sh'"

# Port 29786 taken by a Linux process: Wine's TCP table names process id 0 as the owner of every
# listening socket, so the helper says that the holder could not be found (Windows names the
# process and its image there), and exits with -1 (255 here).
# The holder lives 60 s at the most. SO_REUSEADDR lets it bind while connections of earlier
# tests on the port are in TIME_WAIT; Linux still lets no second socket listen there.
python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 29786)); s.listen(1)
print("listening", flush=True); time.sleep(60)' >"$work/holder.out" 2>&1 &
holder_pid=$!
for _ in $(seq 50); do
    grep -q listening "$work/holder.out" 2>/dev/null && break
    kill -0 "$holder_pid" 2>/dev/null || break
    sleep 0.1
done
check "port taken: a Linux process listens on 29786" grep -q listening "$work/holder.out"
status=none
: >"$work/taken.err"
if grep -q listening "$work/holder.out"; then
    # Wine reads its TCP table slowly while many connections of other tests are in TIME_WAIT.
    "$sim" --helper "$work/helper" --timeout 120 --no-terminate >"$work/taken.out" 2>"$work/taken.err"
    status=$?
fi
kill "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null
tr -d '\r' <"$work/taken.err" >"$work/taken.log"
check "port taken: exit status 255 (got $status)" test "$status" = 255
check "port taken: the holder could not be found under Wine" \
    grep -qE '\] E HttpServerListener::HttpServerListener \(HttpServerListener\.cpp:[0-9]+\): port 29786 is held by a process that could not be found$' \
    "$work/taken.log"

token="Win$RANDOM$RANDOM"
"$sim" --helper "$work/helper" --mock-idp --mock-token "$token" --timeout 60 \
    --send '0:{login-auto}' --expect -2 --expect -3 --expect-return-page \
    >"$work/login.out" 2>"$work/login.err"
status=$?
tr -d '\r' <"$work/login.err" >"$work/login.log"
check "login: exit status 0 (got $status)" test "$status" = 0
check "login: agent got -3 with exactly the token" \
    grep -qxF "{\"result\":-3,\"cookieValue\":\"$token\"}" "$work/login.out"
check "login: browser reached the return page" grep -qxF '{"returnPage":"/done"}' "$work/login.out"
check "login: the token is in no log line" bash -c "! grep -qF '$token' '$work/login.log'"
check "login: the peer-user check is off under Wine, with its line" \
    grep -qF "Peer-user check off: the owner of the listening socket 127.0.0.1:29786 cannot be told (the system's TCP table does not name this process as the owner of its own listening and accepted sockets)" \
    "$work/login.log"
check "login: the helper's last line is its exit with 0" \
    bash -c "grep ' tsm_webhelper\\[' '$work/login.log' | tail -n 1 |
             grep -qF 'Tesmaro External Web Browser Helper exiting [0]'"

if ((failures > 0)); then
    echo "--- helper log of the taken port (last lines):"; tail -n 10 "$work/taken.log"
    echo "--- agent-sim output:"; cat "$work/login.out"
    echo "--- helper log (last lines):"; tail -n 30 "$work/login.log"
    echo "$failures check(s) failed"
    exit 1
fi
