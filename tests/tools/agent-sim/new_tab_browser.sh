#!/bin/sh
# A browser without a window for the agent simulator's login page, doing what its script does in
# a desktop browser: reads the page, opens the "Sign in" link (the helper's token URL) without
# following the helper's answer, then asks the page's "/status" until the sign-in has finished
# (at most 10 s) and opens the return page /done. It does nothing when the page has no new-tab
# script, so that the return page is reached only through that script's way. Returns at once, as
# a browser launcher does.
login="$1"
origin="${login%/login*}"
(
    page="$(curl -sS --max-time 5 "$login")"
    case "$page" in
        *"window.open(link.href"*"fetch('/status'"*"location.replace('/done')"*) ;;
        *) exit 0 ;;
    esac
    href="$(printf '%s' "$page" | sed -n 's/.*id="signin" href="\([^"]*\)".*/\1/p' | sed 's/&amp;/\&/g')"
    curl -sS --max-time 5 -o /dev/null "$href"
    for _ in $(seq 100); do
        if [ "$(curl -sS --max-time 5 "$origin/status")" = signed-in ]; then
            curl -sS --max-time 5 -o /dev/null "$origin/done"
            exit 0
        fi
        sleep 0.1
    done
) </dev/null >/dev/null 2>&1 &
