#!/usr/bin/env bash
# Builds the probe with the Windows toolchain and runs it under Wine against a Linux echo server,
# all inside a private network namespace. Usage: tools/windows-probe/run.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/windows-probe}"
cmake -S "$root/tools/windows-probe" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-w64-mingw32.cmake" >/dev/null
read -ra ninja_flags <<<"${NINJA_FLAGS:-}"
ninja -C "$build" "${ninja_flags[@]}"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# shellcheck disable=SC2016  # the script runs inside the namespace, where it expands
unshare -n bash -c '
    set -euo pipefail
    ip link set lo up
    # A Linux echo server on an ephemeral port, for one connection, stopping by itself.
    exec 3< <(python3 -c "
import socket, sys
s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen(1); s.settimeout(60)
print(s.getsockname()[1], flush=True)
c, _ = s.accept(); c.settimeout(10)
data = b\"\"
while not data.endswith(b\"\\n\"):
    chunk = c.recv(4096)
    if not chunk: break
    data += chunk
c.sendall(data); c.close()
")
    read -r port <&3
    status=0
    PROBE_ECHO_PORT="$port" wine "$1/windows_probe.exe" || status=$?
    # The UTF-8 build without the echo server (its Asio test skips itself).
    wine "$1/windows_probe_utf8.exe" || status=$?
    wineserver -w
    exit "$status"
' probe "$build"
