#!/usr/bin/env bash
# Builds the libFuzzer targets with clang's source-based coverage (no sanitizers) in
# build/fuzz-coverage, runs each target once over its corpus (fuzz/corpus/<target>/ and what
# fuzz/run.sh or fuzz/long-run.sh grew in build/fuzz/corpus/<target>/) and writes the per-file
# line coverage of the project's own sources (not the fuzz targets, tests, tools or system
# headers) to build/fuzz-coverage/report/:
#   <target>.txt   llvm-cov's per-file report for the files linked into that target
#   all.txt        the same for all targets together
#   summary.txt    one line per target: its lines covered, of the lines of the files it links
# Usage: fuzz/coverage.sh [TARGET ...]   (default: every target of fuzz/run.sh)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --version) exec "$ROOT/scripts/project-version.sh" fuzz/coverage.sh ;;
esac
BUILD="$ROOT/build/fuzz-coverage"
OUT="$BUILD/report"
if (($# > 0)); then
    TARGETS=("$@")
else
    read -r -a TARGETS <<<"$(sed -n '/^ALL_TARGETS=(/,/)/p' "$ROOT/fuzz/run.sh" |
        tr -d '()' | sed 's/ALL_TARGETS=//' | tr '\n' ' ')"
fi
PROFDATA="$(command -v llvm-profdata || command -v llvm-profdata-14)"
COV="$(command -v llvm-cov || command -v llvm-cov-14)"
IGNORE="^(/usr/|$ROOT/(build|fuzz|tests|tools)/)"

(cd "$ROOT" && cmake --preset fuzz -B "$BUILD" -DFUZZ_COVERAGE=ON >/dev/null)
ninja -C "$BUILD" "${TARGETS[@]/#/fuzz_}"

rm -rf "$OUT" "$BUILD/profiles"
mkdir -p "$OUT" "$BUILD/profiles"
objects=()
: >"$OUT/summary.txt"
for target in "${TARGETS[@]}"; do
    binary="$BUILD/fuzz/fuzz_$target"
    corpora=("$ROOT/fuzz/corpus/$target")
    if [ -d "$ROOT/build/fuzz/corpus/$target" ]; then
        corpora+=("$ROOT/build/fuzz/corpus/$target")
    fi
    # -runs=0: every input of the corpora once, then exit. The outer timeout only guards
    # against a run that never ends.
    LLVM_PROFILE_FILE="$BUILD/profiles/$target.%p.profraw" \
        timeout --kill-after=10 3600 "$binary" -runs=0 -max_len=8192 -timeout=30 \
        -close_fd_mask=2 "${corpora[@]}" >"$BUILD/profiles/$target.log" 2>&1 ||
        echo "coverage.sh: fuzz_$target did not end cleanly (see $BUILD/profiles/$target.log)" >&2
    "$PROFDATA" merge -sparse "$BUILD/profiles/$target".*.profraw -o "$BUILD/profiles/$target.profdata"
    "$COV" report "$binary" -instr-profile="$BUILD/profiles/$target.profdata" \
        -ignore-filename-regex="$IGNORE" >"$OUT/$target.txt"
    total="$(awk '/^TOTAL/ {print $8, $9, $10}' "$OUT/$target.txt")"
    read -r lines missed percent <<<"$total"
    printf 'fuzz_%-18s lines %6s of %6s  (%s)\n' "$target" "$((lines - missed))" "$lines" \
        "$percent" | tee -a "$OUT/summary.txt"
    objects+=(-object "$binary")
done
"$PROFDATA" merge -sparse "$BUILD/profiles/"*.profdata -o "$BUILD/profiles/all.profdata"
"$COV" report "${objects[@]:1}" -instr-profile="$BUILD/profiles/all.profdata" \
    -ignore-filename-regex="$IGNORE" >"$OUT/all.txt"
echo "== per-file reports in $OUT"
