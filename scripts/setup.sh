#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing, so a
# second run starts at once. Works on Debian 12 (bookworm) and 13 (trixie): Boost's development
# packages are those of the Boost already installed when it is 1.81 or newer, else of the newest
# Boost at or above 1.81 that apt offers; the clang runtime package is the one of the installed
# clang (or of the clang apt would install).
# Without options: what building the helper and its Debian package needs (the compiler, CMake,
# Ninja, the libraries, and dpkg-dev and file, with which cpack computes the package's Depends).
# Usage: scripts/setup.sh [--tests] [--browser] [--windows]
#   --tests    also what the tests need (GoogleTest, clang for the fuzzers and its Python module,
#              curl, wrk, Chromium, lintian, ShellCheck, the mingw-w64 C++ headers; Firefox,
#              Xvfb, xdotool and xdg-utils where apt has them)
#   --browser  also Chromium (the demo without a display)
#   --windows  also the Windows build: the mingw-w64 cross compiler, Wine, and OpenSSL, ICU and
#              GoogleTest built for Windows into a cache folder (scripts/setup-windows.sh)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# The package lists: add a package to the list it belongs to.
packages=(g++ cmake ninja-build pkg-config libssl-dev openssl gzip libicu-dev dpkg-dev file)
boost_libraries=(json url system)  # libboost-<name><version>-dev, beside libboost<version>-dev
# g++-mingw-w64-x86-64-posix: its headers, with which the function-length check reads the
# Windows files.
test_packages=(libgtest-dev clang curl wrk chromium lintian shellcheck g++-mingw-w64-x86-64-posix)
browser_packages=(chromium)
# The desktop demo test (Firefox as the default browser under Xvfb); where apt offers them.
optional_test_packages=(firefox-esr xvfb xdotool xdg-utils)
boost_minimum=1.81

tests=0
windows=0
optional=()
for arg in "$@"; do
    case "$arg" in
        --tests) tests=1; packages+=("${test_packages[@]}"); optional=("${optional_test_packages[@]}") ;;
        --browser) packages+=("${browser_packages[@]}") ;;
        --windows) windows=1 ;;
        -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
        --version) exec "$root/scripts/project-version.sh" setup.sh ;;
        *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done

sudo=""
if [[ "$(id -u)" != 0 ]]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() {
    if ((updated == 0)); then
        $sudo apt-get update -qq
        updated=1
    fi
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
at_least() { [[ "$(printf '%s\n' "$2" "$1" | sort -V | head -n 1)" == "$2" ]]; }  # at_least V MIN

# The newest "X.YY" of the libboostX.YY-dev names read on standard input, or nothing.
newest_boost() { sed -n 's/^libboost\(1\.[0-9][0-9]*\)-dev\( .*\)\{0,1\}$/\1/p' | sort -V | tail -n 1; }

boost="$(dpkg-query -W -f='${Package} ${Status}\n' 'libboost1.*-dev' 2>/dev/null |
         grep ' install ok installed$' | newest_boost || true)"
if [[ -z "$boost" ]] || ! at_least "$boost" "$boost_minimum"; then
    boost="$(apt-cache search --names-only '^libboost1\.[0-9]+-dev$' 2>/dev/null | newest_boost || true)"
    if [[ -z "$boost" ]]; then
        apt_update
        boost="$(apt-cache search --names-only '^libboost1\.[0-9]+-dev$' | newest_boost || true)"
    fi
    if [[ -z "$boost" ]] || ! at_least "$boost" "$boost_minimum"; then
        echo "setup.sh: this system offers no Boost $boost_minimum or newer (newest: ${boost:-none})" >&2
        exit 1
    fi
fi
packages+=("libboost$boost-dev")
for library in "${boost_libraries[@]}"; do
    packages+=("libboost-$library$boost-dev")
done

if ((tests)); then
    # The clang runtime (sanitizers, libFuzzer) of the clang that runs: the installed one, or the
    # clang-N that the "clang" package would bring.
    major=""
    if command -v clang >/dev/null; then
        major="$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\)\..*/\1/p' | head -n 1)"
    else
        depends() { apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1; }
        major="$(depends)"
        if [[ -z "$major" ]]; then
            apt_update
            major="$(depends)"
        fi
    fi
    if [[ -z "$major" ]]; then
        echo "setup.sh: cannot tell which clang this system has" >&2
        exit 1
    fi
    # libclang's Python module of that clang: the function-length check reads the sources with it.
    packages+=("libclang-rt-$major-dev" "python3-clang-$major")
fi

missing=()
for p in "${packages[@]}"; do
    if ! installed "$p"; then
        missing+=("$p")
    fi
done
# An optional package is installed when apt has a candidate for it (after one update, if needed).
has_candidate() { apt-cache policy "$1" 2>/dev/null | grep -q '^ *Candidate: [^(]'; }
for p in "${optional[@]}"; do
    if installed "$p"; then
        continue
    fi
    if ! has_candidate "$p"; then
        apt_update
    fi
    if has_candidate "$p"; then
        missing+=("$p")
    else
        echo "setup: apt offers no $p; the tests that need it are skipped"
    fi
done
if ((${#missing[@]} > 0)); then
    echo "setup: installing ${missing[*]}"
    apt_update
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ((windows == 1)); then
    bash "$root/scripts/setup-windows.sh"
fi
