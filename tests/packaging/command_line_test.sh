#!/usr/bin/env bash
# --version and --help of the helper and the tools: exactly "<name> <version>" or a usage text
# on standard output, exit 0, nothing on standard error (the helper writes no log line and
# connects nowhere for them). Any other command line of the helper is the agent's: one port.
# Usage: command_line_test.sh <build folder> <version>
set -uo pipefail
build="${1:?build folder}"
version="${2:?version}"
# shellcheck source=../support/shell_checks.sh
. "$(dirname "$0")/../support/shell_checks.sh"
out="$(mktemp -d "$build/command-line-test.XXXXXX")"
trap 'rm -rf "$out"' EXIT

run() {  # run PROGRAM ARGS...: status, standard output and error in $out
    timeout 10 "$@" >"$out/stdout" 2>"$out/stderr"
    echo $? >"$out/status"
}

for program in ExternalBrowserHelper/ExternalBrowserHelper tools/agent-sim/agent-sim \
               tools/http-echo-server/http-echo-server tools/mock-idp/mock-idp; do
    name="$(basename "$program")"
    run "$build/$program" --version
    check "$name --version: exit 0" test "$(cat "$out/status")" = 0
    check "$name --version: prints '$name $version'" test "$(cat "$out/stdout")" = "$name $version"
    check "$name --version: nothing on standard error" test ! -s "$out/stderr"
    run "$build/$program" --help
    check "$name --help: exit 0" test "$(cat "$out/status")" = 0
    check "$name --help: a usage text" grep -q "^usage: $name" "$out/stdout"
    check "$name --help: nothing on standard error" test ! -s "$out/stderr"
done

helper="$build/ExternalBrowserHelper/ExternalBrowserHelper"
run "$helper" --help
for word in AGENT-PORT TSM_LOG_VERBOSE BROWSER DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS \
            "standard error" "Exit status" "http://127.0.0.1:29786" "http://[::1]:29786"; do
    check "helper --help names $word" grep -qF -- "$word" "$out/stdout"
done
# With a second word the flag is not a flag: the argument count is wrong.
run "$helper" --version extra
check "helper --version extra: exit 255" test "$(cat "$out/status")" = 255
check "helper --version extra: logs the argument count" \
    grep -qF "Fatal: unexpected number of arguments: 3" "$out/stderr"
check "helper --version extra: no version text" test ! -s "$out/stdout"

# The scripts' --help is their header comment, whole and alone: the comment lines after the
# "#!" line up to the first line of code, without their "# ".
root="$(cd "$(dirname "$0")/../.." && pwd)"
no_code() { ! grep -qE '^(set|root=|case) ' "$1"; }
for script in "$root"/scripts/*.sh "$root"/fuzz/run.sh; do
    name="${script#"$root"/}"
    grep -q -- 'help) sed -n' "$script" || continue  # the scripts that print their header
    run bash "$script" --help
    awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$script" >"$out/header"
    check "$name --help: exit 0" test "$(cat "$out/status")" = 0
    check "$name --help: starts with the whole header comment" \
        test "$(head -n "$(wc -l <"$out/header")" "$out/stdout")" = "$(cat "$out/header")"
    check "$name --help: no line of code" no_code "$out/stdout"
done

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all command-line checks passed"
