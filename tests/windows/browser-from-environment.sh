#!/bin/sh
# Wine's browser for the Linux process tests run against the Windows helper: it hands the URL
# that Wine's browser launch got (from the helper's ShellExecuteExW) to the program that the
# test names in BROWSER, as the Linux helper would start it.
# Usage: browser-from-environment.sh URL
[ -n "${BROWSER:-}" ] || exit 1
exec $BROWSER "$1"
