#!/usr/bin/env bash
# The demo at a person's desk: scripts/demo.sh with a display (Xvfb) and Firefox as the desktop's
# default browser, opened through xdg-open (no BROWSER), in a fresh home folder. "Sign in" is
# pressed with the keyboard; the demo must then end with exit 0 within a few seconds, and the
# browser window must end on the page that says the sign-in finished.
# Runs in private network and PID namespaces: port 29786 and the browser stay inside, and every
# process of the run ends with it.
# Usage: desktop_demo_port29786_test.sh <build folder> <source folder>
set -uo pipefail
build="$(cd "${1:?build folder}" && pwd)"
source="$(cd "${2:?source folder}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../support/shell_checks.sh
. "$here/../support/shell_checks.sh"

# Seconds from the key press to the demo's end that still count as "a few".
readonly kSecondsAfterSignIn=10

if [[ "${DESKTOP_DEMO_INSIDE:-}" != 1 ]]; then
    skip_unless_present "scripts/setup.sh --tests installs it" Xvfb xdotool xdg-open firefox-esr
    work="$(mktemp -d /tmp/desktop-demo-test.XXXXXX)"
    trap 'rm -rf "$work"' EXIT
    namespaces=(--net --pid --fork --mount-proc)
    [[ "$(id -u)" == 0 ]] || namespaces=(--user --map-root-user "${namespaces[@]}")
    if ! unshare "${namespaces[@]}" true 2>/dev/null; then
        echo "SKIPPED: cannot make private network and PID namespaces here (unshare ${namespaces[*]})"
        exit 77
    fi
    DESKTOP_DEMO_INSIDE=1 DESKTOP_DEMO_WORK="$work" unshare "${namespaces[@]}" \
        bash "$0" "$build" "$source"
    exit $?
fi

# Inside the namespaces from here on.
work="$DESKTOP_DEMO_WORK"
ip link set lo up

# A desktop user's session as xdg-open sees it without a desktop environment: the default browser
# for http and https comes from mimeapps.list.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export TMPDIR="$work/tmp"
unset BROWSER XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID \
    WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$XDG_CONFIG_HOME" "$TMPDIR"
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<'EOF'
[Default Applications]
x-scheme-handler/http=firefox-esr.desktop
x-scheme-handler/https=firefox-esr.desktop
text/html=firefox-esr.desktop
EOF

# True while process PID runs (a process that has ended but is not yet reaped does not).
running() {
    local state
    state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null)" || return 1
    [[ -n "$state" && "${state:0:1}" != Z ]]
}
# Ends a process that this run started, and waits for it (up to 5 s) so that it can tidy up
# (Xvfb removes its lock file and socket in /tmp).
stop() {
    local pid="$1"
    [[ -n "$pid" ]] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in {1..50}; do
        running "$pid" || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
}
xvfb=""
firefox=""
demo=""
# Xvfb makes the folder of the X sockets when there is none; it goes again with the run.
x11_folder_was_there=0
[[ -d /tmp/.X11-unix ]] && x11_folder_was_there=1
finish() {
    stop "$demo"
    stop "$firefox"
    stop "$xvfb"
    ((x11_folder_was_there)) || rmdir /tmp/.X11-unix 2>/dev/null
}
trap finish EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in {1..100}; do
    [[ -s "$work/display" ]] && break
    sleep 0.1
done
if [[ ! -s "$work/display" ]]; then
    echo "FAILED: Xvfb did not start"
    cat "$work/xvfb.log"
    exit 1
fi
DISPLAY=":$(cat "$work/display")"
export DISPLAY

bash "$source/scripts/demo.sh" --build-dir "$build" --timeout 60 >"$work/demo.out" 2>&1 &
demo=$!

# The login page in a Firefox window (Firefox's first start in a new home takes a few seconds).
window=""
for _ in {1..300}; do
    window="$(xdotool search --onlyvisible --name '^Sign in' 2>/dev/null | head -n 1)"
    [[ -n "$window" ]] && break
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.2
done
check "Firefox shows the login page" test -n "$window"
if [[ -z "$window" ]]; then
    cat "$work/demo.out"
    exit 1
fi
firefox="$(xdotool getwindowpid "$window" 2>/dev/null)"

# "Sign in" has the focus: Return presses it.
sleep 0.5
xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers Return
pressed="$(date +%s%N)"
status=""
for _ in $(seq $((kSecondsAfterSignIn * 10 + 300))); do
    if ! kill -0 "$demo" 2>/dev/null; then
        wait "$demo"
        status=$?
        break
    fi
    sleep 0.1
done
ended="$(date +%s%N)"
demo=""
took_ms=$(((ended - pressed) / 1000000))
echo "the demo ended ${took_ms} ms after \"Sign in\" was pressed"
check "the demo exits 0" test "$status" = 0
check "within ${kSecondsAfterSignIn} s of the key press" test "$took_ms" -le $((kSecondsAfterSignIn * 1000))

# The window's title follows the page the browser ends on.
title=""
for _ in {1..40}; do
    title="$(xdotool getwindowname "$window" 2>/dev/null)"
    [[ "$title" == "Signed in"* ]] && break
    sleep 0.1
done
echo "window title: $title"
check "the browser window ends on the page that says the sign-in finished" \
    test "${title%% — *}" = "Signed in"
out() { grep -qF -- "$1" "$work/demo.out"; }
check "the agent got the token" out "demo: token received: "
check "the browser reached the return page" out "demo: browser reached the return page"
check "the demo says the helper refused the return page on 127.0.0.1, and why" \
    out "(\"Return URL refused: its host is a loopback or unspecified address (host '127.0.0.1')\")"
check "the demo says how the browser got there" out "demo: so the login page ran the sign-in"
check "the demo says the helper exited 0" out "demo: helper exited 0"

if ((failures > 0)); then
    echo "--- demo output:"
    cat "$work/demo.out"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all desktop demo checks passed"
