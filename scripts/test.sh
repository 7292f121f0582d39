#!/usr/bin/env bash
# Builds and runs every test: the optimised build with assertions, then the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests under ThreadSanitizer,
# then a short bounded run of every fuzz target (clang, ASan + UBSan) on its corpus, then the
# Windows build (mingw-w64) with its tests and a whole login under Wine.
# Usage: scripts/test.sh [release|asan|tsan|fuzz|windows ...]   (default: all five passes)
# Each pass builds with its preset (scripts/build.sh), where warnings are errors.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-}" in
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --version) exec "$root/scripts/project-version.sh" test.sh ;;
esac
for pass in "$@"; do
    case "$pass" in
        release|asan|tsan|fuzz|windows) ;;
        *) echo "test.sh: unknown pass '$pass' (release, asan, tsan, fuzz or windows)" >&2; exit 2 ;;
    esac
done
"$root/scripts/setup.sh" --tests

passes=("$@")
if ((${#passes[@]} == 0)); then
    passes=(release asan tsan fuzz windows)
fi
for pass in "${passes[@]}"; do
    if [[ "$pass" == windows ]]; then
        # Without a network (a private network namespace) the newest sources cannot be looked
        # up; the dependencies built before are used then.
        if ! "$root/scripts/setup.sh" --windows; then
            if [[ -f "${EBH_WINDOWS_DEPS:-/var/cache/external-browser-helper/windows/current}/.complete" ]]; then
                echo "test.sh: the Windows dependencies could not be brought up to date; using those built before" >&2
            else
                exit 1
            fi
        fi
        break
    fi
done
jobs="$(nproc)"
# detect_stack_use_after_return is pinned off: it is off by default in Debian 12's libasan (g++ 12)
# and on in Debian 13's (g++ 14), where its fake stacks slow the load tests' wrk runs by about
# 1.7 times; pinned, both distributions run the same checks.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

status=0
passed=0
failed=0
summary="$(mktemp "${TMPDIR:-/tmp}/test-summary.XXXXXX")"
# The summary files go on every exit path, an interrupt included.
wine_prefix="$root/build/windows/wineprefix"
# Wine keeps its server's socket folder under TMPDIR: the pass gives it one in the build folder,
# so nothing of it stays in /tmp.
wine_tmp="$root/build/windows/tmp"
# The Wine server of the windows pass ends with the pass; an interrupted pass takes it along.
# shellcheck disable=SC2317  # run by the EXIT trap
stop_wine() {
    if [[ -d "$wine_prefix" ]] && command -v wineserver >/dev/null; then
        TMPDIR="$wine_tmp" WINEPREFIX="$wine_prefix" wineserver -k 2>/dev/null || true
    fi
}
# Wine answers the Windows helper's TCP-table lookups (its socket-owner check, at every server
# start and connection) from /proc/net/tcp, and is slow on every row in TIME_WAIT: the thousands
# that the passes before leave make one helper start take tens of seconds. Such rows go after
# 60 s; the windows pass waits for them (70 s at the most), showing how many are left.
wait_for_time_wait_rows() {
    local rows waited=0
    while rows="$(awk '$4 == "06"' /proc/net/tcp /proc/net/tcp6 2>/dev/null | wc -l)" &&
        ((rows > 500 && waited < 70)); do
        if ((waited % 10 == 0)); then
            echo "test.sh: waiting for $rows TCP connections in TIME_WAIT to go (Wine is slow on them)"
        fi
        sleep 1
        waited=$((waited + 1))
    done
}
trap 'rm -f "$summary" "$summary.build" "$summary.ctest" "$summary.fuzz"; stop_wine' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for pass in "${passes[@]}"; do
    if [[ "$pass" == fuzz ]]; then
        echo "=== fuzz: ${FUZZ_SECONDS:-20} s per target"
        if ! "$root/fuzz/run.sh" "${FUZZ_SECONDS:-20}" | tee "$summary.fuzz"; then
            status=1
            # A pass that could not build or run its targets counts as one failure.
            grep -qE '^fuzz_[a-z_]+ +runs ' "$summary.fuzz" || failed=$((failed + 1))
        fi
        # One target counts as one test: clean when it reports no crash.
        passed=$((passed + $(grep -cE '^fuzz_[a-z_]+ +runs .* crashes 0 ' "$summary.fuzz" || true)))
        failed=$((failed + $(grep -E '^fuzz_[a-z_]+ +runs ' "$summary.fuzz" | grep -cvE ' crashes 0 ' || true)))
        continue
    fi
    echo "=== $pass: build"
    labels=()
    targets=()
    if [[ "$pass" == tsan ]]; then
        # Only the threaded tests run under ThreadSanitizer: build just what they need.
        labels=(-L threads)
        BUILD_TESTING=ON "$root/scripts/build.sh" "$pass" build.ninja >/dev/null
        dir="$root/build/$pass"
        targets=(ExternalBrowserHelper agent-sim)
        while read -r name; do
            if ninja -C "$dir" -t query "$name" >/dev/null 2>&1; then
                targets+=("$name")
            fi
        done < <(cd "$dir" && ctest -N -L threads | sed -n 's/^ *Test *#[0-9]*: //p')
    fi
    ctest_env=()
    if [[ "$pass" == windows ]]; then
        # The Linux agent simulator drives the Windows helper in its login test, and the Linux
        # process tests run against it.
        if ! "$root/scripts/build.sh" release agent-sim helper_ExternalBrowserHelper_port29786 \
            helper_HelperRefusals_port29786 helper_InternationalHosts_port29786 \
            helper_HelperFaults_port29786 helper_HelperLog_port29786_threads \
            >"$summary.build" 2>&1; then
            echo "=== windows: build of the Linux agent-sim and process tests FAILED"
            tail -n 40 "$summary.build"
            exit 1
        fi
        # Headless, quiet, in a prefix of its own (made on first use, kept in the build folder).
        mkdir -p "$wine_tmp"
        ctest_env=(WINEDEBUG=-all "WINEPREFIX=$wine_prefix" "WINEDLLOVERRIDES=mscoree,mshtml="
                   "TMPDIR=$wine_tmp")
    fi
    # The last line of the build, or on failure the compiler's messages.
    if ! "$root/scripts/build.sh" "$pass" "${targets[@]}" >"$summary.build" 2>&1; then
        echo "=== $pass: build FAILED"
        if grep -q '^FAILED: ' "$summary.build"; then
            sed -n '/^FAILED: /,$p' "$summary.build" | head -n 80
        else
            tail -n 40 "$summary.build"
        fi
        exit 1
    fi
    tail -n 1 "$summary.build"
    echo "=== $pass: tests"
    if [[ "$pass" == windows ]]; then
        wait_for_time_wait_rows
        # One Wine server for the whole pass, and Wine's own service programs started before the
        # tests with their output on /dev/null: started by the first test instead, they would
        # keep its output pipe open and ctest would wait for it until the time-out.
        # wineserver -w at the end: nothing of Wine lingers after the pass.
        if ! (cd "$root/build/$pass" && export "${ctest_env[@]}" &&
              mkdir -p "$wine_prefix" && wineserver -p3 && wine cmd /c exit >/dev/null 2>&1 </dev/null &&
              { ctest --output-on-failure -j "$jobs"; rc=$?; wineserver -w; exit $rc; }) |
            tee "$summary.ctest"; then
            status=1
        fi
    elif ! (cd "$root/build/$pass" && ctest --output-on-failure -j "$jobs" "${labels[@]}") |
        tee "$summary.ctest"; then
        status=1
    fi
    # ctest's own summary: "N% tests passed, F tests failed out of T".
    if line="$(grep -E 'tests failed out of [0-9]+' "$summary.ctest" | tail -n 1)"; then
        total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")"
        bad="$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")"
        passed=$((passed + total - bad))
        failed=$((failed + bad))
    else
        failed=$((failed + 1))  # no summary: the pass did not run
    fi
done
echo "=== all passes"
echo "total: $passed passed, $failed failed"
if ((failed > 0)); then
    status=1
fi
exit $status
