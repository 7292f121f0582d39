#!/usr/bin/env bash
# The long fuzzing run (hours; not part of the test command). Builds the targets as fuzz/run.sh
# does and runs them side by side in rounds: each round runs every target for ROUND seconds on its
# working corpus build/fuzz/long/<target>/ (seeded from fuzz/corpus/<target>/), FUZZ_JOBS at a
# time (default 4) under nice FUZZ_NICE (default 19); FORK > 1 runs each target with libFuzzer's
# -fork in that many processes. After each round the inputs a target added are merged into
# fuzz/corpus/<target>/ and minimised there: the named seeds stay, and of the new inputs only
# those that add coverage are kept (libFuzzer's -merge=1), under their content hashes. A target
# that crashes is left out of later rounds; its input stays in build/fuzz/artifacts/<target>/.
# Prints one line per target and round, and at the end the corpus sizes. Commit fuzz/corpus/
# afterwards to keep what the run grew.
# Usage: fuzz/long-run.sh [HOURS [ROUND-SECONDS]]   (default 4 hours, rounds of 1800 s; at
#        least one round: "0 60" is one round of a minute)
#        fuzz/long-run.sh --merge-only   merges build/fuzz/corpus/ (fuzz/run.sh's) and
#                                        build/fuzz/long/ into fuzz/corpus/ and stops
# FUZZ_TARGETS (space-separated) limits the run to those targets. FUZZ_TIMEOUT sets libFuzzer's
# time-out for one input (default 10 s). FUZZ_KEEP_GOING=1 keeps a target fuzzing after a crash or
# time-out (libFuzzer's -fork with -ignore_crashes/-ignore_timeouts) for the whole round, so that a
# machine that freezes for a few seconds does not end a long run; afterwards every input it wrote
# is run alone three times, and only one that fails again counts as a failure of the target.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --version) exec "$ROOT/scripts/project-version.sh" fuzz/long-run.sh ;;
esac
MERGE_ONLY=0
HOURS=4
ROUND=1800
if [ "${1:-}" = --merge-only ]; then
    MERGE_ONLY=1
else
    HOURS="${1:-4}"
    ROUND="${2:-1800}"
    if ! [[ "$HOURS" =~ ^[0-9]+$ && "$ROUND" =~ ^[0-9]+$ ]] || [ "$ROUND" -lt 60 ]; then
        echo "usage: $0 [HOURS [ROUND-SECONDS]] | --merge-only  (ROUND >= 60)" >&2
        exit 2
    fi
fi
JOBS="${FUZZ_JOBS:-4}"
NICE="${FUZZ_NICE:-19}"
FORK="${FORK:-1}"
TIMEOUT="${FUZZ_TIMEOUT:-10}"
KEEP_GOING="${FUZZ_KEEP_GOING:-0}"
BUILD="$ROOT/build/fuzz"
LONG="$BUILD/long"

read -r -a ALL <<<"$(sed -n '/^ALL_TARGETS=(/,/)/p' "$ROOT/fuzz/run.sh" | tr -d '()' |
    sed 's/ALL_TARGETS=//' | tr '\n' ' ')"
read -r -a TARGETS <<<"${FUZZ_TARGETS:-${ALL[*]}}"
# The dictionaries are fuzz/run.sh's.
eval "$(sed -n '/^declare -A DICTS=(/,/^)/p' "$ROOT/fuzz/run.sh")"

(cd "$ROOT" && cmake --preset fuzz >/dev/null)
ninja -C "$BUILD" "${TARGETS[@]/#/fuzz_}" >/dev/null
mkdir -p "$BUILD/logs"

# merge TARGET DIR...: the seeds of fuzz/corpus/TARGET plus what in DIR... adds coverage.
merge() {
    local target="$1"
    shift
    local seeds="$ROOT/fuzz/corpus/$target"
    local merged="$BUILD/merge/$target"
    local inputs=()
    for dir in "$@"; do
        [ -d "$dir" ] && inputs+=("$dir")
    done
    ((${#inputs[@]} > 0)) || return 0
    rm -rf "$merged"
    mkdir -p "$merged" "$seeds"
    cp -p "$seeds"/. "$merged"/ -r
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
        nice -n "$NICE" "$BUILD/fuzz/fuzz_$target" -merge=1 -max_len=8192 -timeout=30 \
        -close_fd_mask=2 "$merged" "${inputs[@]}" >"$BUILD/logs/$target.merge.log" 2>&1 || {
        echo "== fuzz_$target: merge failed (see $BUILD/logs/$target.merge.log)"
        return 1
    }
    cp -p "$merged"/* "$seeds"/ 2>/dev/null || true
    rm -rf "$merged"
}

if [ "$MERGE_ONLY" = 1 ]; then
    for target in "${TARGETS[@]}"; do
        before="$(find "$ROOT/fuzz/corpus/$target" -type f 2>/dev/null | wc -l)"
        merge "$target" "$BUILD/corpus/$target" "$LONG/$target"
        echo "fuzz_$target: corpus $before -> $(find "$ROOT/fuzz/corpus/$target" -type f | wc -l)"
    done
    exit 0
fi

# run_round TARGET ROUND-NUMBER: one bounded run; its exit status is the fuzzer's.
run_round() {
    local target="$1"
    local dict=()
    local fork=()
    mkdir -p "$LONG/$target" "$BUILD/artifacts/$target"
    if [ "$KEEP_GOING" = 1 ]; then
        fork=(-fork="$FORK" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    elif [ "$FORK" -gt 1 ]; then
        fork=(-fork="$FORK" -ignore_crashes=0)
    fi
    if [ -n "${DICTS[$target]:-}" ]; then
        dict=(-dict="$ROOT/fuzz/${DICTS[$target]}")
    fi
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        timeout --kill-after=30 $((ROUND + 300)) nice -n "$NICE" \
        "$BUILD/fuzz/fuzz_$target" "${fork[@]}" -max_total_time="$ROUND" \
        -max_len=8192 -timeout="$TIMEOUT" -close_fd_mask=2 -print_final_stats=1 \
        -artifact_prefix="$BUILD/artifacts/$target/" "${dict[@]}" \
        "$LONG/$target" "$ROOT/fuzz/corpus/$target" >"$BUILD/logs/$target.long.$2.log" 2>&1
}

# replay TARGET: runs each input the target wrote to its artifacts folder alone, three times;
# prints one line per input and fails when any of them fails again.
replay() {
    local target="$1"
    local failing=0
    local input
    for input in "$BUILD/artifacts/$target"/*; do
        [ -f "$input" ] || continue
        case "$(basename "$input")" in slow-unit-*) continue ;; esac
        local again=0
        for _ in 1 2 3; do
            ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 timeout --kill-after=10 120 \
                "$BUILD/fuzz/fuzz_$target" -timeout="$TIMEOUT" "$input" >/dev/null 2>&1 ||
                again=$((again + 1))
        done
        echo "   $(basename "$input"): fails $again of 3 runs alone"
        [ "$again" -eq 0 ] || failing=1
    done
    return "$failing"
}

declare -A FAILED=()
end=$(($(date +%s) + HOURS * 3600))
round=0
while [ "$round" -eq 0 ] || [ "$(date +%s)" -lt "$end" ]; do
    round=$((round + 1))
    echo "== round $round: ${ROUND}s per target, $JOBS at a time"
    declare -A PIDS=()
    for target in "${TARGETS[@]}"; do
        [ -n "${FAILED[$target]:-}" ] && continue
        while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
            wait -n || true
        done
        run_round "$target" "$round" &
        PIDS[$target]=$!
    done
    for target in "${!PIDS[@]}"; do
        code=0
        wait "${PIDS[$target]}" || code=$?
        log="$BUILD/logs/$target.long.$round.log"
        runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
        if [ -z "$runs" ]; then
            # -fork prints no final statistics: the count of its last status line.
            runs="$(sed -n 's/^#\([0-9][0-9]*\):* .*/\1/p' "$log" | tail -n 1)"
        fi
        if [ "$KEEP_GOING" = 1 ] && [ "$code" -eq 0 ] && ! replay "$target"; then
            code=1
        fi
        printf 'round %d fuzz_%-18s runs %10s  exit %s\n' "$round" "$target" "${runs:-?}" "$code"
        if [ "$code" -ne 0 ]; then
            FAILED[$target]=1
            echo "== fuzz_$target FAILED; inputs in $BUILD/artifacts/$target; end of $log:"
            tail -n 30 "$log"
        fi
        merge "$target" "$LONG/$target" || true
    done
    unset PIDS
done
for target in "${TARGETS[@]}"; do
    echo "fuzz_$target: corpus $(find "$ROOT/fuzz/corpus/$target" -type f | wc -l) inputs," \
        "$(cat "$ROOT/fuzz/corpus/$target"/* | wc -c) bytes${FAILED[$target]:+, FAILED}"
done
((${#FAILED[@]} == 0))
