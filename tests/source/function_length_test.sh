#!/usr/bin/env bash
# The function-length check (function_length.py): over its fixture it names exactly the five
# functions of 61 lines and none of 60 (tests/data/function_length/functions.cpp), then it finds
# no function over 60 lines in the product folders. A missing tool (python3-clang, the mingw-w64
# headers; scripts/setup.sh --tests installs them) fails the test with a message.
# Usage: function_length_test.sh <build folder> <source folder>
set -uo pipefail
build="${1:?build folder}"
source_dir="${2:?source folder}"
here="$(dirname "$0")"
# shellcheck source=../support/shell_checks.sh
. "$here/../support/shell_checks.sh"
# Debian's Python, whose dist-packages hold the clang module (not a python3 found first on PATH).
check_functions() { /usr/bin/python3 "$here/function_length.py" "$build" "$source_dir" "$@"; }

fixture="tests/data/function_length/functions.cpp"
report="$(check_functions "$source_dir/$fixture")"
status=$?
echo "$report"
check "fixture: exit 1 (functions over the limit)" test "$status" = 1
# The lines after the verdict: "<lines> lines  <file>:<line>  <name>".
over="$(sed -n '/^FAILED: [0-9]* function(s) over 60 lines:$/,$p' <<<"$report" | sed '1d;s/^ *//')"
expected="61 lines  $fixture:69  Over
61 lines  $fixture:132  TemplateOver
61 lines  $fixture:200  Counter::count
61 lines  $fixture:269  Pair::Pair
61 lines  $fixture:394  lambda in kOver"
check "fixture: the five functions of 61 lines are named, and no other" test "$over" = "$expected"

report="$(check_functions --longest 10)"
status=$?
echo "$report"
check "product folders: every function at most 60 lines from its signature to its closing brace" \
    test "$status" = 0

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all function-length checks passed"
