#!/usr/bin/env bash
# Every shell script of the tree passes ShellCheck with the project's settings (.shellcheckrc):
# the scripts, the shell tests and the files they source.
# Usage: shell_scripts_test.sh <source folder>
set -uo pipefail
source_dir="${1:?source folder}"
# shellcheck source=../support/shell_checks.sh
. "$(dirname "$0")/../support/shell_checks.sh"
skip_unless_present "scripts/setup.sh --tests installs it" shellcheck

scripts=()
while IFS= read -r -d '' script; do
    scripts+=("$script")
done < <(find "$source_dir" -path "$source_dir/build" -prune -o -path "$source_dir/.git" -prune \
             -o -name '*.sh' -type f -print0)
check "shell scripts found" test "${#scripts[@]}" -gt 10
for script in "${scripts[@]}"; do
    check "shellcheck ${script#"$source_dir"/}" shellcheck "$script"
done

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all ${#scripts[@]} shell scripts pass ShellCheck"
