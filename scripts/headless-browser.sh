#!/usr/bin/env bash
# A browser for machines without a display: opens its one argument, a URL, in headless Chromium
# with a fresh profile and the flags that a closed network needs. Used as BROWSER by the demo and
# the browser tests. Environment:
#   HEADLESS_PROFILE   profile folder (default: a new folder under /tmp); removed afterwards
#   HEADLESS_MAP       host names to send to 127.0.0.1, comma-separated (default app.example)
#   HEADLESS_SECONDS   how long the browser may run (default 60)
#   HEADLESS_LOG       file for Chromium's own output (default /dev/null)
# Chromium's own temporary files go to a folder inside the profile (TMPDIR), so nothing is left
# in /tmp when the profile is removed.
# Usage: scripts/headless-browser.sh URL
set -euo pipefail
case "${1:-}" in
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --version) exec "$(dirname "$0")/project-version.sh" headless-browser.sh ;;
esac
url="${1:?usage: headless-browser.sh URL}"
browser="$(command -v chromium || command -v chromium-browser || true)"
if [[ -z "$browser" ]]; then
    echo "headless-browser.sh: chromium is not installed" >&2
    exit 127
fi
profile="${HEADLESS_PROFILE:-$(mktemp -d "${TMPDIR:-/tmp}/headless-profile.XXXXXX")}"
# Chromium puts its singleton socket at $TMPDIR/.org.chromium.Chromium.XXXXXX/SingletonSocket; a
# socket path holds at most 107 bytes, and Chromium aborts on a longer one.
if ((${#profile} > 56)); then
    echo "headless-browser.sh: profile path too long for Chromium's sockets (over 56 bytes): $profile" >&2
    exit 2
fi
mkdir -p "$profile/tmp"
export TMPDIR="$profile/tmp"
rules=()
IFS=',' read -r -a names <<< "${HEADLESS_MAP:-app.example}"
for name in "${names[@]}"; do
    rules+=("MAP $name 127.0.0.1")
done
# shellcheck disable=SC2054  # the commas belong to --disable-features
flags=(--headless=new --disable-gpu --disable-quic --no-first-run --no-default-browser-check
       --disable-background-networking --disable-component-update --disable-sync
       --disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,MediaRouter
       --no-proxy-server --user-data-dir="$profile"
       "--host-resolver-rules=$(IFS=,; echo "${rules[*]}")")
# Chromium refuses to start as root unless its sandbox is off; ordinary users keep it.
if [[ "$(id -u)" == 0 ]]; then
    flags+=(--no-sandbox)
fi
# Detach: the helper only needs to know that the browser started.
(
    timeout "${HEADLESS_SECONDS:-60}" "$browser" "${flags[@]}" "$url" \
        >"${HEADLESS_LOG:-/dev/null}" 2>&1 </dev/null || true
    rm -rf "$profile"
) &
