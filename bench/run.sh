#!/usr/bin/env bash
# Benchmark of the helper: ready time, token time, /health throughput against nginx, memory and
# idle CPU, each measured several times, with the baseline or peer of each figure taken in the
# same run. Prints one table and writes it as JSON. See --help.
set -euo pipefail

usage() {
    cat <<'TEXT'
usage: bench/run.sh [--quick] [--runs N] [--duration S] [--json FILE] [--no-netns]
                    [--static-deps] [--version]

Builds an optimised helper (Release, build/bench) and the measuring programs, then measures on
loopback only, in a few minutes:

  ready time   agent spawn of the helper -> browser result 0 at the agent (15 runs);
               baseline: bench/baseline_ready.c started the same way (connect, one frame, exit)
  token time   first byte of GET /api/sso/<token>?return=... on a fresh connection -> result -3
               at the agent, and -> the 302 at the client (15 runs); baseline: a loopback TCP
               round trip of the same bytes on a fresh connection
  throughput   GET /health with keep-alive, wrk with one thread and 1, 10, 100 connections for
               S seconds (default 4), N runs (default 3), latency percentiles; peer: nginx with
               one worker answering the same empty 200 (access log off); both servers pinned to
               the same single core, wrk to another; server CPU time per request from /proc;
               and a run with a new connection per request ("Connection: close", 10
               connections), where every connection passes the helper's peer-user check
  costs        the helper's own code per /health request, piece by piece (bench-costs), and
               the peer-user check per connection (one socket-owner look-up, and the /proc
               fallback alone)
  memory       resident size idle after start, with 1000 idle keep-alive connections, after they
               close (/proc/<pid>/status VmRSS), and CPU time used while idle for 10 s
               (/proc/<pid>/stat utime+stime), N runs

The helper writes one log line per request to standard error; here all its output goes to
/dev/null (the write itself is still made and counted). Missing Debian packages (build tools,
wrk, nginx) are installed. nginx runs from a configuration in a temporary folder and is stopped
at the end; the system's nginx service is never started. When the process may create a network
namespace (root), everything runs in a private one with its own loopback, so port 29786 and the
figures are not shared with anything else on the machine; --no-netns turns that off.

  --quick        one run of each, 2 s wrk runs (about one minute)
  --runs N       runs of the throughput and memory measurements (default 3)
  --duration S   seconds of each wrk run (default 4)
  --json FILE    where the JSON goes (default bench/results/latest.json)
  --no-netns     stay in the current network namespace
  --static-deps  also build the helper with OpenSSL, Boost and libstdc++ linked in
                 (build/bench-static) and add its ready time as a row of its own
TEXT
}

root="$(cd "$(dirname "$0")/.." && pwd)"
runs=3
duration=4
point_runs=15
idle_seconds=10
json="$root/bench/results/latest.json"
netns=1
inside=0
static_deps=0
args=("$@")
while (($#)); do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        --version) exec "$root/scripts/project-version.sh" bench/run.sh ;;
        --quick) runs=1; duration=2; point_runs=5 ;;
        --runs) runs="$2"; shift ;;
        --duration) duration="$2"; shift ;;
        --json) json="$2"; shift ;;
        --no-netns) netns=0 ;;
        --static-deps) static_deps=1 ;;
        --inside-netns) inside=1 ;;
        *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done

build="$root/build/bench"
probe="$build/bench-probe"

if ((inside == 0)); then
    # Packages: the project's build tools, then what the measurements use.
    "$root/scripts/setup.sh"
    missing=()
    for p in wrk nginx util-linux iproute2; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if ((${#missing[@]})); then
        echo "bench: installing ${missing[*]}"
        sudo=""
        [[ "$(id -u)" != 0 ]] && sudo="sudo"
        had_service=0
        [[ -s /run/nginx.pid ]] && had_service=1
        # Installing nginx must not leave the system's service running.
        DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 $sudo apt-get install -y -qq \
            --no-install-recommends "${missing[@]}" >/dev/null
        if ((had_service == 0)) && [[ -s /run/nginx.pid ]]; then
            $sudo /usr/sbin/nginx -s stop 2>/dev/null || true
        fi
    fi

    echo "bench: building (Release, $build)"
    # -O2 as the project's own optimised build uses; assertions off; warnings are errors.
    release_flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
                   "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")
    cmake -S "$root/bench" -B "$build" -G Ninja "${release_flags[@]}" >/dev/null
    ninja -C "$build" ExternalBrowserHelper baseline_ready bench-probe bench-costs | tail -n 1
    if ((static_deps)); then
        echo "bench: building the helper with static dependencies ($build-static)"
        cmake -S "$root/bench" -B "$build-static" -G Ninja "${release_flags[@]}" \
            -DBENCH_STATIC_DEPS=ON >/dev/null
        ninja -C "$build-static" ExternalBrowserHelper | tail -n 1
    fi

    if ((netns)) && unshare -n true 2>/dev/null; then
        pass=()
        for a in "${args[@]+"${args[@]}"}"; do pass+=("$a"); done
        exec unshare -n "$0" --inside-netns "${pass[@]+"${pass[@]}"}"
    fi
else
    ip link set lo up
fi

helper="$build/helper/ExternalBrowserHelper/ExternalBrowserHelper"
tmp="$(mktemp -d /tmp/helper-bench.XXXXXX)"
samples="$tmp/samples.txt"
holder=""
nginx_master=""
cleanup() {
    # Only what this script started, by its id.
    if [[ -n "$holder" ]] && kill -0 "$holder" 2>/dev/null; then
        kill -TERM "$holder" 2>/dev/null || true
        wait "$holder" 2>/dev/null || true
    fi
    if [[ -n "$nginx_master" ]] && kill -0 "$nginx_master" 2>/dev/null; then
        kill -QUIT "$nginx_master" 2>/dev/null || true
        wait "$nginx_master" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# The server gets one core, wrk another (cpu 0 is left to the system when there are enough).
cores="$(nproc)"
if ((cores >= 3)); then server_cpu=1; client_cpu=2; else server_cpu=0; client_cpu=$((cores - 1)); fi

{
    echo "env cpu $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "env cores $cores (server on cpu $server_cpu, wrk on cpu $client_cpu)"
    echo "env kernel $(uname -r)"
    echo "env commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "env date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "env netns $([[ $inside == 1 ]] && echo private || echo shared)"
    echo "env helper_stderr /dev/null"
    echo "env wrk $(wrk -v 2>&1 | head -n1 | cut -d' ' -f1-2)"
    echo "env nginx $(nginx -v 2>&1 | cut -d/ -f2)"
    echo "env throughput ${runs} runs x ${duration} s per connection count"
} >"$samples"

echo "bench: ready time ($point_runs runs, with the baseline)"
"$probe" ready --helper "$helper" --baseline "$build/baseline_ready" --runs "$point_runs" >>"$samples"
if ((static_deps)); then
    echo "bench: ready time of the helper with static dependencies ($point_runs runs)"
    "$probe" ready --helper "$build-static/helper/ExternalBrowserHelper/ExternalBrowserHelper" \
        --baseline "$build/baseline_ready" --runs "$point_runs" |
        sed -e 's/^ready_ms /ready_static_ms /' -e 's/^ready_baseline_ms /ready_static_baseline_ms /' \
        >>"$samples"
fi
echo "bench: token time ($point_runs runs, with the loopback round trip)"
"$probe" token --helper "$helper" --runs "$point_runs" >>"$samples"

# One wrk run against a server pid on a port: rps, latency percentiles, server CPU per request.
# $1 prefix ("", "nginx_", "cpr_" or "nginx_cpr_"), $2 connections, $3 port, $4 pid whose CPU is
# counted, $5 (optional) one more request header, e.g. "Connection: close" for a new connection
# per request.
measure() {
    local prefix="$1" conns="$2" port="$3" pid="$4" header="${5:-}" before after hz line
    local extra=()
    [[ -n "$header" ]] && extra=(-H "$header")
    read -r before hz < <("$probe" ticks --pid "$pid")
    line="$(taskset -c "$client_cpu" wrk -t1 -c"$conns" -d"${duration}s" --timeout 2s \
        "${extra[@]+"${extra[@]}"}" -s "$root/bench/wrk_report.lua" \
        "http://127.0.0.1:$port/health" | grep '^wrk_result')"
    read -r after hz < <("$probe" ticks --pid "$pid")
    # wrk_result requests duration_us errors p50 p90 p99
    awk -v p="$prefix" -v c="$conns" -v t=$((after - before)) -v hz="$hz" '{
        if ($4 != 0) { printf "# %s c%s: %d errors\n", p, c, $4 }
        printf "%srps_c%s %.1f\n", p, c, $2 / ($3 / 1e6)
        printf "%slat_p50_c%s_us %s\n%slat_p99_c%s_us %s\n", p, c, $5, p, c, $7
        if (c == 10) printf "%scpu_per_req_us %.3f\n", p, t / hz * 1e6 / $2
    }' <<<"$line" >>"$samples"
}

nginx_port="$("$probe" free-port)"
mkdir -p "$tmp/nginx/logs"
sed -e "s|@PORT@|$nginx_port|" -e "s|@DIR@|$tmp/nginx|" "$root/bench/nginx.conf.in" \
    >"$tmp/nginx/nginx.conf"

for ((run = 1; run <= runs; run++)); do
    echo "bench: throughput run $run of $runs (helper, then nginx; 1, 10, 100 connections)"
    taskset -c "$server_cpu" "$probe" hold --helper "$helper" --pid-file "$tmp/helper.pid" \
        --max-seconds 300 &
    holder=$!
    for ((i = 0; i < 500; i++)); do [[ -s "$tmp/helper.pid" ]] && break; sleep 0.01; done
    [[ -s "$tmp/helper.pid" ]] || { echo "bench: the helper did not start" >&2; exit 1; }
    helper_pid="$(cat "$tmp/helper.pid")"
    for c in 1 10 100; do measure "" "$c" 29786 "$helper_pid"; done
    # A new connection per request: each one passes the peer-user check (an owner look-up).
    measure "cpr_" 10 29786 "$helper_pid" "Connection: close"
    kill -TERM "$holder"; wait "$holder"; holder=""; rm -f "$tmp/helper.pid"

    taskset -c "$server_cpu" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" \
        -e "$tmp/nginx/logs/error.log" &
    nginx_master=$!
    worker=""
    for ((i = 0; i < 500; i++)); do
        worker="$(cat "/proc/$nginx_master/task/$nginx_master/children" 2>/dev/null || true)"
        [[ -n "$worker" ]] && break
        sleep 0.01
    done
    [[ -n "$worker" ]] || { echo "bench: nginx did not start" >&2; exit 1; }
    worker="${worker%% *}"
    for ((i = 0; i < 500; i++)); do
        "$probe" ticks --pid "$worker" >/dev/null 2>&1 && \
            (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
        sleep 0.01
    done
    for c in 1 10 100; do measure "nginx_" "$c" "$nginx_port" "$worker"; done
    measure "nginx_cpr_" 10 "$nginx_port" "$worker" "Connection: close"
    kill -QUIT "$nginx_master"; wait "$nginx_master" || true; nginx_master=""
done

echo "bench: per-request costs of the helper's code"
"$build/bench-costs" --runs 5 2>/dev/null >>"$samples"
# What is left of the server's CPU per request beyond the four pieces, and beyond the two
# expressions alone, for each throughput run.
awk '
    function median(list, n,   i, j, t) {
        for (i = 2; i <= n; i++) { t = list[i]; for (j = i - 1; j >= 1 && list[j] > t; j--) list[j + 1] = list[j]; list[j + 1] = t }
        return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    $1 ~ /^cost_/ { values[$1, ++count[$1]] = $2; next }
    $1 == "cpu_per_req_us" { cpu[++ncpu] = $2 }
    END {
        split("cost_parse_us cost_expressions_us cost_log_us cost_write_us", keys, " ")
        for (k in keys) {
            n = count[keys[k]]
            for (i = 1; i <= n; i++) list[i] = values[keys[k], i]
            m[keys[k]] = median(list, n)
            parts += m[keys[k]]
        }
        for (i = 1; i <= ncpu; i++) {
            printf "cost_rest_us %.3f\n", cpu[i] - parts
            printf "cost_outside_expr_us %.3f\n", cpu[i] - m["cost_expressions_us"]
        }
    }' "$samples" >>"$samples.rest"
cat "$samples.rest" >>"$samples"

echo "bench: memory and idle CPU ($runs runs of ${idle_seconds} s idle, 1000 connections)"
"$probe" memory --helper "$helper" --runs "$runs" --connections 1000 \
    --idle-seconds "$idle_seconds" >>"$samples"

mkdir -p "$(dirname "$json")"
echo
"$probe" report --samples "$samples" --json "$json"
echo
echo "bench: JSON written to $json"
