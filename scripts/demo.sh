#!/usr/bin/env bash
# The demo: a complete SSO login through the helper, on this machine only.
#
# Sets up and builds what is missing, then lets the agent simulator start the helper with a mock
# identity provider on 127.0.0.1. The browser opens the provider's login page; "Sign in" opens the
# helper with a random token in a new tab; the helper hands the token to the (simulated) agent and
# refuses to send the browser back to the provider's return page on 127.0.0.1 (it never sends it
# to this machine), so the login page closes that tab and opens the return page itself.
# Browser: $BROWSER when set, else xdg-open when there is a display (you click "Sign in"), else
# headless Chromium on a page that signs in by itself and that the helper redirects to the return
# page under a name Chromium alone maps to 127.0.0.1 (installed when missing).
# Usage: scripts/demo.sh [--timeout SECONDS] [--build-dir DIR]
#   --timeout    default 120 with a display, 60 without
#   --build-dir  run the helper and agent simulator already built in DIR: nothing is set up or built
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
timeout=""
build=""
while (($#)); do
    case "$1" in
        --timeout) timeout="${2:?--timeout needs seconds}"; shift 2 ;;
        --build-dir) build="${2:?--build-dir needs a folder}"; shift 2 ;;
        -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
        --version) exec "$root/scripts/project-version.sh" demo.sh ;;
        *) echo "demo.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done

headless=0
if [[ -z "${BROWSER:-}" ]] && { [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] || ! command -v xdg-open >/dev/null; }; then
    headless=1
fi
if [[ -z "$build" ]]; then
    setup_args=()
    if [[ $headless == 1 ]]; then
        setup_args=(--browser)
    fi
    "$root/scripts/setup.sh" "${setup_args[@]}"
    echo "demo: building the helper and the agent simulator"
    BUILD_TESTING=OFF "$root/scripts/build.sh" release ExternalBrowserHelper agent-sim | tail -n 1
    build="$root/build/release"
fi

# The browser profile and the helper's log are temporary: removed on every exit path.
profile=""
log=""
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
    [[ -z "$log" ]] || rm -f "$log"
    if [[ -n "$profile" ]]; then
        # Chromium writes into its profile while it shuts down: wait for it (up to 5 s) before
        # the profile goes.
        pkill -f -- "$profile" 2>/dev/null || true
        for _ in {1..50}; do
            pgrep -f -- "$profile" >/dev/null || break
            sleep 0.1
        done
        pkill -KILL -f -- "$profile" 2>/dev/null || true
        rm -rf "$profile" 2>/dev/null || { sleep 0.5; rm -rf "$profile" || true; }
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

sim_args=()
if [[ $headless == 1 ]]; then
    page="{login-auto}"
    profile="$(mktemp -d "${TMPDIR:-/tmp}/demo-profile.XXXXXX")"
    sim_args=(--env "BROWSER=$root/scripts/headless-browser.sh"
              --env "HEADLESS_PROFILE=$profile" --env "HEADLESS_SECONDS=${timeout:-60}")
    echo "demo: no display: headless Chromium will sign in by itself"
else
    page="{login}"
    # The provider's own page: no name to map, and the helper refuses it, so the login page
    # goes there itself once the agent has the token.
    sim_args=(--mock-return 'http://127.0.0.1:{mock-port}/done')
    echo "demo: your browser opens a mock login page; click \"Sign in\" there"
fi
timeout="${timeout:-$([[ $headless == 1 ]] && echo 60 || echo 120)}"

log="$(mktemp "${TMPDIR:-/tmp}/demo-helper-log.XXXXXX")"
set +e
"$build/tools/agent-sim/agent-sim" --mock-idp --timeout "$timeout" "${sim_args[@]}" \
    --send "0:$page" --expect -2 --expect -3 --expect-return-page 2>"$log" |
while IFS= read -r line; do
    case "$line" in
        *mockIdentityProvider*) echo "demo: mock identity provider at ${line#*:\"}" | tr -d '"}' ;;
        '{"result":0}') echo "demo: helper ready" ;;
        '{"result":-2}') echo "demo: browser opened" ;;
        '{"result":-5}') echo "demo: the helper could not open the browser" ;;
        *'"result":-3'*)
            token="${line#*\"cookieValue\":\"}"
            echo "demo: token received: ${token:0:4}…" ;;
        *returnPage*) echo "demo: browser reached the return page" ;;
        *mockRequests*) ;;  # the provider's request list, for tests
        *) echo "demo: agent got $line" ;;
    esac
done
status=${PIPESTATUS[0]}
set -e
if [[ $status == 0 ]]; then
    refusal="$(grep -o 'Return URL refused: .*' "$log" | head -n 1 || true)"
    if [[ $headless == 0 && -n "$refusal" ]]; then
        echo "demo: the helper did not redirect the browser to the provider's return page on" \
             "127.0.0.1 (\"$refusal\"): it never sends the browser back to this machine"
        echo "demo: so the login page ran the sign-in in a new tab, closed that tab once the" \
             "agent had the token, and opened the return page itself"
    fi
    echo "demo: helper exited 0"
    exit 0
fi
case $status in
    101) why="the helper did not connect to the agent" ;;
    103) why="the login did not finish within ${timeout}s"
         [[ $headless == 1 ]] ||
             why+=" (if the browser blocked the sign-in tab, allow pop-ups for the login page)" ;;
    *) why="the helper or the simulator failed (status $status)" ;;
esac
echo "demo: FAILED: $why; the helper's log follows" >&2
tail -n 40 "$log" >&2
exit 1
