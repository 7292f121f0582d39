#!/usr/bin/env bash
# mock-idp as a program: its first line names the port and URLs, the login page's link is the
# helper's token URL with the return URL escaped, the return page ends the run with
# --exit-on-return, and a port that is taken is an exit 1 with a message; SIGTERM ends it with 0,
# however often it comes.
# Usage: mock_idp_test.sh <mock-idp program>
set -uo pipefail
program="${1:?mock-idp program}"
# shellcheck source=../../support/shell_checks.sh
. "$(dirname "$0")/../../support/shell_checks.sh"
out="$(mktemp -d)"
pid=""
cleanup() {
    [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null
    rm -rf "$out"
}
trap cleanup EXIT

# exited PID: the background program PID has ended (bash may have reaped it already).
exited() {
    local state=""
    read -r _ _ state _ <"/proc/$1/stat" 2>/dev/null || return 0
    [[ "$state" == Z ]]
}
# stop_waiting PID: waits up to 5 s for PID to end, then kills it; its exit status.
stop_waiting() {
    for _ in $(seq 100); do
        exited "$1" && break
        sleep 0.05
    done
    exited "$1" || kill -KILL "$1" 2>/dev/null
    wait "$1"
}

field() {  # field NAME: the string or number NAME of the first line
    sed -n '1s/.*"'"$1"'":"\{0,1\}\([^",}]*\).*/\1/p' "$out/stdout"
}

timeout 20 "$program" --port 0 --token Tok_3n%41 --return 'http://app.example:{port}/done?a=1&b=2' \
    --exit-on-return --timeout 15 >"$out/stdout" 2>"$out/stderr" &
pid=$!
for _ in $(seq 100); do
    [[ -s "$out/stdout" ]] && break
    sleep 0.05
done
port="$(field port)"
check "first line names the port" test -n "$port"
check "login URL" test "$(field login)" = "http://127.0.0.1:$port/login"
check "self-signing login URL" test "$(field loginAuto)" = "http://127.0.0.1:$port/login?auto=1"
check "token as given" test "$(field token)" = "Tok_3n%41"
check "return URL with its port" test "$(field return)" = "http://app.example:$port/done?a=1&b=2"
signin="http://127.0.0.1:29786/api/sso/Tok_3n%41?return=http%3A%2F%2Fapp.example%3A$port%2Fdone%3Fa%3D1%26b%3D2"
check "sign-in URL: the helper's route, return escaped whole" test "$(field signIn)" = "$signin"

page="$(curl -sS --max-time 5 "http://127.0.0.1:$port/login")"
check "login page links to the sign-in URL" grep -qF "id=\"signin\" href=\"$signin\"" <<<"$page"
check "login page without auto=1 does not follow the link" \
    test "$(grep -c 'window.location' <<<"$page")" = 0
auto="$(curl -sS --max-time 5 "http://127.0.0.1:$port/login?auto=1")"
check "login?auto=1 follows the link by itself" grep -qF "window.location.href" <<<"$auto"
check "login redirect URL" test "$(field loginRedirect)" = "http://127.0.0.1:$port/login?redirect=1"
check "login?redirect=1: 302 to the sign-in URL" test "$(curl -s -o /dev/null \
    -w '%{http_code} %{redirect_url}' --max-time 5 "http://127.0.0.1:$port/login?redirect=1")" = \
    "302 $signin"
check "unknown path: 404" test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
    "http://127.0.0.1:$port/other")" = 404
check "the program's login page opens no new tab (nobody reports a sign-in to it)" \
    test "$(grep -c 'window.open' <<<"$page")" = 0
check "/status: nobody reports a sign-in to the program" test "$(curl -sS --max-time 5 \
    "http://127.0.0.1:$port/status")" = waiting
check "return page: 200" test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
    "http://127.0.0.1:$port/done?a=1&b=2")" = 200
wait "$pid"
status=$?
pid=""
check "exit 0 after the return page" test "$status" = 0
check "one line per request" test "$(grep -c '^{"request":' "$out/stdout")" = 6
check "return page reported with its target" grep -qxF '{"returnPage":"/done?a=1&b=2"}' "$out/stdout"
check "nothing on standard error" test ! -s "$out/stderr"

# The port of a listener that is still running is taken: exit 1 and the reason. The listener is
# signalled directly, not through timeout(1): after its SIGTERMs timeout sends SIGCONT to the
# program and its group, which cancels the stop with which LeakSanitizer's check at exit (in the
# sanitizer build) suspends the exiting program, and that check then waits for ever.
"$program" --port 0 >"$out/first" 2>/dev/null &
pid=$!
for _ in $(seq 100); do
    [[ -s "$out/first" ]] && break
    sleep 0.05
done
taken="$(sed -n '1s/.*"port":\([0-9]*\).*/\1/p' "$out/first")"
timeout 10 "$program" --port "$taken" >"$out/stdout" 2>"$out/stderr"
check "taken port: exit 1" test $? = 1
check "taken port: says which port" grep -qF "mock-idp: cannot listen on 127.0.0.1:$taken:" "$out/stderr"
kill "$pid"
stop_waiting "$pid"
check "SIGTERM: exit 0" test $? = 0
pid=""

# SIGTERM again and again from the first on, as timeout(1) sends it to the program and then to its
# process group: every one after the first comes during the shutdown, which must still end with
# exit 0, not by the signal (143).
# Three runs: the signals land at other points of the shutdown each time.
for run in 1 2 3; do
    rm -f "$out/burst"  # the last run's first line is no sign that this one is ready
    "$program" --port 0 >"$out/burst" 2>"$out/stderr" &
    pid=$!
    for _ in $(seq 100); do
        [[ -s "$out/burst" ]] && break
        sleep 0.05
    done
    sent=0
    while ((sent < 100000)) && kill -TERM "$pid" 2>/dev/null; do
        sent=$((sent + 1))
        exited "$pid" && break
    done
    stop_waiting "$pid"
    status=$?
    pid=""
    check "run $run: SIGTERM $sent times from the first on: exit 0 (got $status)" test "$status" = 0
    check "run $run: more than one SIGTERM sent" test "$sent" -gt 1
    check "run $run: nothing on standard error" test ! -s "$out/stderr"
done

timeout 10 "$program" --exit-on-return --timeout 1 >"$out/stdout" 2>"$out/stderr"
check "return page never asked for: exit 1" test $? = 1
timeout 10 "$program" --port 70000 >/dev/null 2>&1
check "bad port: exit 2" test $? = 2

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all mock-idp checks passed"
