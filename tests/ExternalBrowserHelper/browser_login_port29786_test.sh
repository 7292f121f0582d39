#!/usr/bin/env bash
# The whole SSO login in a real browser: the agent simulator starts the helper and sends command 0
# with the mock identity provider's login page; headless Chromium signs in there, is sent to the
# helper with the token, and (when the return URL is acceptable) redirected to the return page on
# the name app.example, which Chromium alone maps to 127.0.0.1.
# Usage: browser_login_port29786_test.sh <build folder> <source folder>
set -uo pipefail
build="${1:?build folder}"
source="${2:?source folder}"
sim="$build/tools/agent-sim/agent-sim"
# shellcheck source=../support/shell_checks.sh
. "$(dirname "$0")/../support/shell_checks.sh"
skip_unless_present "scripts/setup.sh --tests installs it" chromium

work="$(mktemp -d /tmp/browser-login-test.XXXXXX)"
trap 'remove_work_folder "$work"' EXIT

# Chromium as headless-browser.sh finds it on PATH, with a network log of every request it made
# (NETLOG names the file), so that a test can tell where the browser went.
mkdir "$work/bin"
cat >"$work/bin/chromium" <<EOF_CHROMIUM
#!/bin/sh
exec $(command -v chromium) \${NETLOG:+--log-net-log=\$NETLOG} "\$@"
EOF_CHROMIUM
chmod 700 "$work/bin/chromium"

# run NAME RETURN-URL-or-empty SIM-STEPS...: runs one login; its output is in $work/NAME.out.
# Chromium maps the names in $map (comma-separated, default app.example) to 127.0.0.1.
run() {
    local name="$1" return_url="$2"
    shift 2
    local extra=()
    [[ -n "$return_url" ]] && extra=(--mock-return "$return_url")
    "$sim" --mock-idp --mock-token "$token" "${extra[@]}" --timeout 30 \
        --env "BROWSER=$source/scripts/headless-browser.sh" \
        --env "HEADLESS_PROFILE=$work/profile-$name" --env HEADLESS_SECONDS=40 \
        --env "PATH=$work/bin:$PATH" --env "NETLOG=$work/$name.netlog" \
        --env "HEADLESS_MAP=${map:-app.example}" \
        --send '0:{login-auto}' "$@" >"$work/$name.out" 2>"$work/$name.err"
    echo $? >"$work/$name.status"
    pkill -f -- "$work/profile-$name" 2>/dev/null || true
    # The browser writes the end of its network log as it exits.
    for _ in $(seq 50); do
        pgrep -f -- "$work/profile-$name" >/dev/null || break
        sleep 0.1
    done
}

# The helper's URLs that the browser asked for, one a line, in the order of the network log.
helper_requests() {
    grep -o '"url":"http://127.0.0.1:29786/[^"]\+"' "$work/$1.netlog" 2>/dev/null |
        sed 's/^"url":"//; s/"$//' | uniq
}

check() {  # check NAME DESCRIPTION COMMAND... (with the login's output on a failure)
    local name="$1" what="$2"
    shift 2
    if "$@"; then
        echo "ok: $name: $what"
    else
        echo "FAILED: $name: $what"
        echo "--- agent-sim output:"; cat "$work/$name.out"
        echo "--- helper log (last lines):"; tail -n 15 "$work/$name.err"
        failures=$((failures + 1))
    fi
}
has_line() { grep -qxF -- "$2" "$work/$1.out"; }

# 1. An acceptable return URL: token to the agent, browser on the return page, exit 0.
token="Tk$RANDOM$RANDOM"
run accepted "" --expect -2 --expect -3 --expect-return-page
check accepted "exit status 0" test "$(cat "$work/accepted.status")" = 0
check accepted "agent got -3 with exactly the token" \
    has_line accepted "{\"result\":-3,\"cookieValue\":\"$token\"}"
check accepted "browser reached the return page" has_line accepted '{"returnPage":"/done"}'

# 2. A return URL on this machine is refused: the token still arrives, the browser is not sent on.
token="Tk$RANDOM$RANDOM"
run refused 'http://127.0.0.1:{mock-port}/done' --expect -2 --expect -3 --wait 2
check refused "exit status 0" test "$(cat "$work/refused.status")" = 0
check refused "agent got -3 with exactly the token" \
    has_line refused "{\"result\":-3,\"cookieValue\":\"$token\"}"
check refused "browser never asked for the return page" \
    bash -c "! grep -q '\"/done' '$work/refused.out'"
check refused "the helper logged the refusal" grep -q "sanitizeReturnUrl failed: 0xFF020002" \
    "$work/refused.err"

# 3. A return URL with characters that need escaping arrives escaped, on the checked host.
token="Tk$RANDOM$RANDOM"
run escaped 'http://app.example:{mock-port}/done?q=a b&u=ü&p=%zz&ok=%41' \
    --expect -2 --expect -3 --expect-return-page
check escaped "exit status 0" test "$(cat "$work/escaped.status")" = 0
check escaped "agent got -3 with exactly the token" \
    has_line escaped "{\"result\":-3,\"cookieValue\":\"$token\"}"
check escaped "browser reached the escaped return page" \
    has_line escaped '{"returnPage":"/done?q=a%20b&u=%C3%BC&p=%25zz&ok=%41"}'

# 4. Forms that read alone name another host, but that Chromium resolves against the page it is
#    on (the helper's token route) to a place on the helper itself: refused, so the browser ends
#    on the helper's empty answer and asks the helper for nothing more.
n=0
for form in 'http:/health' 'http:app.example' 'http:\x' \
    'http:/api/sso/OtherTk{mock-port}?return=http://app.example:{mock-port}/done'; do
    n=$((n + 1))
    name="relative-$n"
    token="Tk$RANDOM$RANDOM"
    run "$name" "$form" --expect -2 --expect -3 --wait 2
    check "$name" "exit status 0 ($form)" test "$(cat "$work/$name.status")" = 0
    check "$name" "agent got -3 with exactly the token" \
        has_line "$name" "{\"result\":-3,\"cookieValue\":\"$token\"}"
    check "$name" "the helper refused $form" grep -q "sanitizeReturnUrl failed: 0xFF020002" \
        "$work/$name.err"
    check "$name" "the browser asked the helper for one route only" \
        test "$(grep -c 'resolving path=' "$work/$name.err")" = 1
    check "$name" "the browser ended on the refusal, not on another page of the helper" \
        test "$(helper_requests "$name" | grep -v '/favicon.ico$' | sort -u)" = \
        "$(helper_requests "$name" | grep -m1 "/api/sso/$token?")"
    check "$name" "only one token reached the agent" \
        test "$(grep -c '"result":-3' "$work/$name.out")" = 1
done

# 5. A return page on an internationalised name: the helper sends the browser to its ASCII form,
# which is the only name Chromium maps to 127.0.0.1 in this run, so reaching the page proves it.
token="Tk$RANDOM$RANDOM"
map=xn--bcher-kva.example run idn 'http://bücher.example:{mock-port}/done?idn=ü' \
    --expect -2 --expect -3 --expect-return-page
check idn "exit status 0" test "$(cat "$work/idn.status")" = 0
check idn "agent got -3 with exactly the token" \
    has_line idn "{\"result\":-3,\"cookieValue\":\"$token\"}"
check idn "browser reached the return page on the ASCII name" \
    has_line idn '{"returnPage":"/done?idn=%C3%BC"}'

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all browser login checks passed"
