#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for DURATION seconds
# (default 20). Seeds come from fuzz/corpus/<target>/; what a run adds stays in
# build/fuzz/corpus/<target>/, crashing inputs land in build/fuzz/artifacts/<target>/.
# Exit status: 0 when every target ran clean, 1 otherwise.
set -euo pipefail

DURATION="${1:-20}"
if ! [[ "$DURATION" =~ ^[0-9]+$ ]] || [ "$DURATION" -lt 1 ]; then
    echo "usage: $0 [SECONDS]" >&2
    exit 2
fi

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
TARGETS=(route_resolve parse_url_params)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DSANITIZE= >/dev/null
ninja -C "$BUILD" "${TARGETS[@]/#/fuzz_}"

status=0
for target in "${TARGETS[@]}"; do
    corpus="$BUILD/corpus/$target"
    artifacts="$BUILD/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    echo "== fuzz_$target for ${DURATION}s"
    # The code under test logs to stderr; -close_fd_mask=2 drops that, while libFuzzer's own
    # output and the sanitizer reports still come through. max_len is the 8192 bytes that a
    # request header may hold. The outer timeout only guards against a run that never ends.
    if ! ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        timeout --kill-after=10 $((DURATION + 60)) \
        "$BUILD/fuzz/fuzz_$target" -max_total_time="$DURATION" -max_len=8192 -timeout=10 \
        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" "$ROOT/fuzz/corpus/$target"; then
        echo "== fuzz_$target FAILED (inputs in $artifacts)"
        status=1
    fi
done
exit "$status"
