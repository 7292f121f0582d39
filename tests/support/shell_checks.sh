# shellcheck shell=bash
# Shared by the shell tests (sourced): named checks that count their failures, and the clean-up of
# a work folder in which browsers may still run.

failures=0

# check DESCRIPTION COMMAND...: runs the command; prints "ok:" or "FAILED:" with the description.
check() {
    local what="$1"
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}

# remove_work_folder DIR: ends every process whose command line names DIR (a browser profile in
# it, say) and removes DIR. Chromium writes into its profile while it shuts down, so it is given
# up to 5 s before the folder goes, and nothing is left behind.
remove_work_folder() {
    local dir="$1"
    pkill -f -- "$dir" 2>/dev/null
    for _ in {1..50}; do
        pgrep -f -- "$dir" >/dev/null || break
        sleep 0.1
    done
    pkill -KILL -f -- "$dir" 2>/dev/null
    rm -rf "$dir" 2>/dev/null || { sleep 0.5; rm -rf "$dir"; }
}

# skip_unless_present HINT NEED...: ends the test as skipped (exit 77, the tests' skip status)
# when a program or file it needs is not there; HINT says how to get it.
skip_unless_present() {
    local hint="$1" need
    shift
    for need in "$@"; do
        if ! command -v "$need" >/dev/null; then
            echo "SKIPPED: $need is not there ($hint)"
            exit 77
        fi
    done
}

# use_wine BUILD: Wine headless and quiet, in the prefix of the Windows build folder BUILD unless
# WINEPREFIX names one.
use_wine() {
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    export WINEPREFIX="${WINEPREFIX:-$1/wineprefix}"
}
