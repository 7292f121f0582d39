#!/usr/bin/env bash
# A stand-in browser for machines without Chromium, used as BROWSER by the package test: on the
# mock identity provider's login page it follows the "Sign in" link to the helper, then the
# helper's redirect to the return page, as a browser would. The return page's name app.example
# is sent to 127.0.0.1, as the headless browser does. It returns at once and works in the
# background, like a browser launcher.
# Usage: follow-login.sh LOGIN-URL
set -uo pipefail
url="${1:?usage: follow-login.sh LOGIN-URL}"
command -v curl >/dev/null || { echo "follow-login.sh: curl is not installed" >&2; exit 127; }
(
    page="$(curl -sS --max-time 10 "$url")" || exit 1
    href="$(sed -n 's/.*id="signin" href="\([^"]*\)".*/\1/p' <<<"$page")"
    href="${href//&quot;/\"}"
    href="${href//&#39;/\'}"
    href="${href//&lt;/<}"
    href="${href//&gt;/>}"
    href="${href//&amp;/&}"
    [[ -n "$href" ]] || exit 1
    curl -sS -L --max-redirs 3 --max-time 10 --connect-to 'app.example::127.0.0.1:' \
        -o /dev/null "$href"
) >/dev/null 2>&1 </dev/null &
