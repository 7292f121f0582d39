#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for DURATION seconds
# (default 20; `fuzz/run.sh 600` is the long run). Seeds come from fuzz/corpus/<target>/; what a
# run adds stays in build/fuzz/corpus/<target>/, crashing inputs land in
# build/fuzz/artifacts/<target>/ and each target's output in build/fuzz/logs/<target>.log.
# Targets run FUZZ_JOBS at a time (default: the number of processors), FUZZ_NICE sets their
# niceness (default 0).
# Prints one line per target: runs, new inputs, crashes. Exit status: 0 when every target ran
# clean, 1 otherwise.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; echo "usage: $0 [SECONDS]"; exit 0 ;;
    --version) exec "$ROOT/scripts/project-version.sh" fuzz/run.sh ;;
esac
DURATION="${1:-20}"
if ! [[ "$DURATION" =~ ^[0-9]+$ ]] || [ "$DURATION" -lt 1 ]; then
    echo "usage: $0 [SECONDS]" >&2
    exit 2
fi
JOBS="${FUZZ_JOBS:-$(nproc)}"
if ! [[ "$JOBS" =~ ^[0-9]+$ ]] || [ "$JOBS" -lt 1 ]; then
    JOBS=1
fi

BUILD="$ROOT/build/fuzz"
# FUZZ_TARGETS (space-separated) runs only those.
ALL_TARGETS=(agent_operations ipc_send https_session login_url browser_list proc_net_tcp
             hosts_file command_line log_settings log_queue http_request route_resolve
             parse_url_params uri_coding return_url ipc_frames browser_messages)
read -r -a TARGETS <<<"${FUZZ_TARGETS:-${ALL_TARGETS[*]}}"
declare -A DICTS=(
    [http_request]=http.dict [route_resolve]=url.dict [parse_url_params]=url.dict
    [uri_coding]=url.dict [return_url]=url.dict [ipc_frames]=ipc.dict [browser_messages]=ipc.dict
    [agent_operations]=ipc.dict [login_url]=url.dict [browser_list]=browser.dict
    [proc_net_tcp]=proc.dict [hosts_file]=hosts.dict [https_session]=http.dict
)

# The "fuzz" preset (CMakePresets.json): clang, -O2 -g1, warnings as errors, tests off.
(cd "$ROOT" && cmake --preset fuzz >/dev/null)
ninja -C "$BUILD" "${TARGETS[@]/#/fuzz_}"

mkdir -p "$BUILD/logs"

# run_target NAME: one bounded run; its exit status is the fuzzer's.
run_target() {
    local target="$1"
    local corpus="$BUILD/corpus/$target"
    local artifacts="$BUILD/artifacts/$target"
    local dict=()
    mkdir -p "$corpus" "$artifacts"
    if [ -n "${DICTS[$target]:-}" ]; then
        dict=(-dict="$ROOT/fuzz/${DICTS[$target]}")
    fi
    # The code under test logs to stderr; -close_fd_mask=2 drops that, while libFuzzer's own
    # output and the sanitizer reports still come through. max_len is the 8192 bytes that a
    # request header may hold. The outer timeout only guards against a run that never ends: it
    # leaves room for running the whole corpus first, which libFuzzer does before it looks at the
    # time (half a minute for the slowest targets' thousands of inputs on a busy machine).
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        timeout --kill-after=10 $((DURATION + 300)) nice -n "${FUZZ_NICE:-0}" \
        "$BUILD/fuzz/fuzz_$target" -max_total_time="$DURATION" -max_len=8192 -timeout=10 \
        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
        "$corpus" "$ROOT/fuzz/corpus/$target" >"$BUILD/logs/$target.log" 2>&1
}

# stat NAME LOG: a value from libFuzzer's final statistics (0 when the run ended before them).
stat() {
    local value
    value="$(sed -n "s/^stat::$1: *//p" "$2" | tail -n 1)"
    echo "${value:-0}"
}

echo "== running ${#TARGETS[@]} targets for ${DURATION}s each, $JOBS at a time"
declare -A PIDS=()
for target in "${TARGETS[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
        wait -n || true
    done
    marker="$BUILD/logs/$target.started"
    touch "$marker"
    run_target "$target" &
    PIDS[$target]=$!
done

status=0
for target in "${TARGETS[@]}"; do
    code=0
    wait "${PIDS[$target]}" || code=$?
    log="$BUILD/logs/$target.log"
    artifacts="$BUILD/artifacts/$target"
    # Slow inputs (slow-unit-*) are kept as well, but are no crash.
    crashes="$(find "$artifacts" -type f -newer "$BUILD/logs/$target.started" ! -name 'slow-unit-*' |
        wc -l)"
    if [ "$code" -ne 0 ] && [ "$crashes" -eq 0 ]; then
        crashes=1  # killed, or failed before writing an input
    fi
    printf 'fuzz_%-18s runs %9s  new inputs %6s  crashes %s  (%s exec/s)\n' "$target" \
        "$(stat number_of_executed_units "$log")" "$(stat new_units_added "$log")" "$crashes" \
        "$(stat average_exec_per_sec "$log")"
    if [ "$code" -ne 0 ]; then
        echo "== fuzz_$target FAILED (exit $code, inputs in $artifacts); end of $log:"
        tail -n 40 "$log"
        status=1
    fi
done
exit "$status"
