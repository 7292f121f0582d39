#!/usr/bin/env bash
# Prepares this Debian machine for the Windows build of the tree: installs the mingw-w64
# cross-compiler (posix thread model) and Wine, and builds for x86_64-w64-mingw32 the libraries
# that Debian has no mingw package of: OpenSSL and ICU from Debian's own source packages, and
# GoogleTest from /usr/src/googletest. The results go into a cache folder outside the tree, named
# by their versions; a second run that finds that folder complete does nothing.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/setup-windows.sh [--cache-dir DIR] [--jobs N] [--update] [--print-deps] [--help]

Installs the Debian packages of the Windows cross build (g++-mingw-w64-x86-64-posix, wine,
dpkg-dev, ...) and builds into DIR/openssl-<v>_icu-<v>_gtest-<v>_gcc-<v>_r<recipe>/ (static
libraries only):
  - OpenSSL, the newest release of the source package that the Debian sources in
    scripts/setup-windows.sources serve (Debian 12 and 13, their updates and security updates),
    configured for mingw64
  - ICU, the source package of the installed libicu-dev (the Linux build's ICU), cross-built
    after a native build of its tools, data as a static library holding only uts46.nrm (the one
    item UTS #46 processing reads)
  - GoogleTest and GoogleMock from /usr/src/googletest, with cmake/toolchains/x86_64-w64-mingw32.cmake
a folder boost/include that holds only a link "boost" to /usr/include/boost, and in licenses/
the licence texts of what a Windows program links in (OpenSSL, ICU, mingw-w64 runtime and
winpthreads, GCC's runtime library exception).
DIR/current then points to that folder; the toolchain file uses DIR/current unless told
otherwise (-DEBH_WINDOWS_DEPS=... or the environment variable EBH_WINDOWS_DEPS).

  --cache-dir DIR  default: $EBH_WINDOWS_CACHE or /var/cache/external-browser-helper/windows
  --jobs N         parallel build jobs (default: $EBH_JOBS or the number of cores)
  --update         look the source packages up again even when the folder of the versions that
                   the last look-up found is complete (a newer OpenSSL release is then built)
  --print-deps     print the dependency folder of the versions that the last look-up found, and
                   exit (0 when it is complete, 1 when it still has to be built); no network
  --help           this text

apt reads only scripts/setup-windows.sources, with its state in DIR/apt; the machine's apt
sources are neither read nor changed. A run that finds the folder of the versions that the last
look-up found complete only checks the packages and exits, without looking the sources up again
(--update does). Without the network, a run goes on with the lists of the last look-up and takes
a folder built before (the newest OpenSSL among them) when it cannot fetch what the lists name.
An interrupted run keeps the components it finished and builds only the rest next time.
EOF
}

root="$(cd "$(dirname "$0")/.." && pwd)"
toolchain="$root/cmake/toolchains/x86_64-w64-mingw32.cmake"
cache_dir="${EBH_WINDOWS_CACHE:-/var/cache/external-browser-helper/windows}"
jobs="${EBH_JOBS:-$(nproc)}"
print_deps=0
update=0
triple=x86_64-w64-mingw32

while (($#)); do
    case "$1" in
        --cache-dir) cache_dir="${2:?--cache-dir needs a folder}"; shift 2 ;;
        --cache-dir=*) cache_dir="${1#*=}"; shift ;;
        --jobs) jobs="${2:?--jobs needs a number}"; shift 2 ;;
        --jobs=*) jobs="${1#*=}"; shift ;;
        --print-deps) print_deps=1; shift ;;
        --update) update=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "setup-windows.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "setup-windows.sh: --jobs wants a positive number" >&2; exit 2; }

started=$SECONDS
step() { printf 'setup-windows: [%4ds] %s\n' "$((SECONDS - started))" "$*" >&2; }
die() { printf 'setup-windows: error: %s\n' "$*" >&2; exit 1; }

sudo=""
if [[ "$(id -u)" != 0 ]]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# --- 1. Debian packages -------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-x86-64-dev wine wine64 dpkg-dev make perl python3 cmake ninja-build
          libboost1.81-dev googletest xz-utils)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    step "installing ${missing[*]}"
    $sudo apt-get update -qq || die "apt-get update failed"
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
        || die "apt-get install ${missing[*]} failed"
fi
command -v "$triple-g++-posix" >/dev/null || die "$triple-g++-posix not on PATH after the install"
command -v wine >/dev/null || die "wine not on PATH after the install (Debian's package 'wine')"

# --- 2. The versions to build ---------------------------------------------------------------------
# apt works here on the setup's own list of Debian sources (scripts/setup-windows.sources) and
# keeps its index files in the cache folder: the machine's apt configuration is neither read nor
# changed, and a run without the network still knows what the last look-up found.
apt_dir="$cache_dir/apt"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Acquire::Languages=none" -o "APT::Sandbox::User=root"
          -o "Acquire::Retries=0" -o "Acquire::http::Timeout=20")
$sudo mkdir -p "$cache_dir"
[[ -w "$cache_dir" ]] || die "cannot write to $cache_dir (use --cache-dir)"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
cp -f "$root/scripts/setup-windows.sources" "$apt_dir/sources.list.d/debian.sources"
# Every version of a source package that the lists name, newest first by dpkg's ordering.
listed_versions() {
    local pkg="$1" v sorted=() i
    for v in $(apt-cache "${apt_opts[@]}" showsrc "$pkg" 2>/dev/null |
               awk -v p="$pkg" '/^Package:/ { ok = ($2 == p) } ok && /^Version:/ { print $2 }' | sort -u); do
        sorted+=("$v") # insertion sort
        for ((i = ${#sorted[@]} - 1; i > 0; i--)); do
            if dpkg --compare-versions "${sorted[i]}" gt "${sorted[i - 1]}"; then
                v="${sorted[i]}"; sorted[i]="${sorted[i - 1]}"; sorted[i - 1]="$v"
            fi
        done
    done
    if ((${#sorted[@]})); then
        printf '%s\n' "${sorted[@]}"
    fi
}

# True when the archive serves the version's files: an index can name a version whose files the
# mirror does not have (yet, or any more). Its .dsc is fetched alone to find out.
probe_dir="$(mktemp -d)"
trap 'rm -rf "$probe_dir"' EXIT
is_served() {
    local out url
    ((online)) || return 1
    # --print-uris leaves out files already in the current folder: ask from an empty one.
    out="$(cd "$probe_dir" && apt-get "${apt_opts[@]}" source --print-uris -qq --only-source "$1=$2" 2>/dev/null)" ||
        out=""
    url="$(awk '$2 ~ /\.dsc$/ { gsub("\047", "", $1); print $1; exit }' <<<"$out")"
    [[ -n "$url" ]] || return 1
    rm -f "$probe_dir/probe.dsc"
    /usr/lib/apt/apt-helper -qq download-file "$url" "$probe_dir/probe.dsc" >/dev/null 2>&1
}

# ICU: the version that the Linux build links (Debian's libicu-dev here), whose behaviour the
# tests of the internationalised host names are written for.
icu_version="$(dpkg-query -W -f='${source:Version}' libicu-dev 2>/dev/null || true)"
[[ -n "$icu_version" ]] || die "libicu-dev is not installed (scripts/setup.sh installs it)"
gtest_version="$(dpkg-query -W -f='${Version}' googletest)"
gcc_version="$("$triple-gcc-posix" -dumpversion)"
boost_version="$(dpkg-query -W -f='${Version}' libboost1.81-dev)"
# The recipe number changes with the way this script builds (options, install layout), so a
# changed recipe builds a new folder instead of reusing one built the old way.
recipe=5
# The only ICU data item the helper needs (UTS #46 processing); the rest of ICU's data is left out.
icu_data_items=(uts46.nrm)
key_of() { # <openssl version>: the name of the folder those versions build
    local k="openssl-${1}_icu-${icu_version}_gtest-${gtest_version}_gcc-${gcc_version}_r${recipe}"
    echo "${k//:/_}"
}

# The sources are looked up again (apt-get update, over the network) only where that can change
# what is built: not for --print-deps, which reports from the lists of the last look-up, and not
# when the folder of the newest OpenSSL those lists name is complete (unless --update asks).
online=0
newest_listed="$(listed_versions openssl)"
newest_listed="${newest_listed%%$'\n'*}"
if ((print_deps)); then
    :
elif ((update == 0)) && [[ -n "$newest_listed" && -f "$cache_dir/$(key_of "$newest_listed")/.complete" ]]; then
    step "the dependencies of OpenSSL $newest_listed, the newest the last look-up found, are built: no look-up"
else
    online=1
    if ! apt-get "${apt_opts[@]}" update -qq >"$apt_dir/update.log" 2>&1 ||
        grep -qE '^(W|E): (Failed to fetch|Some index files failed)' "$apt_dir/update.log"; then
        online=0
        step "could not update the source lists (no network?): going on with those of the last look-up"
    fi
fi

# OpenSSL: the newest release that one of the sources serves. A version built before is taken
# without asking the network; so are the versions of the folders built before when the lists
# name none that can be fetched (no network, or no lists yet).
openssl_version=""
tried=()
while read -r v; do
    [[ -n "$v" ]] || continue
    tried+=("$v")
    # --print-deps takes the newest listed version as it is, without asking the network.
    if [[ -f "$cache_dir/$(key_of "$v")/.complete" ]] || ((print_deps)) || is_served openssl "$v"; then
        openssl_version="$v"
        break
    fi
    if ((online)); then
        step "source package openssl $v is listed but not served; trying an older one"
    fi
done < <(listed_versions openssl)
if [[ -z "$openssl_version" ]]; then
    for dir in "$cache_dir"/openssl-*; do
        v="${dir##*/openssl-}"
        v="${v%%_icu-*}"
        if [[ -f "$dir/.complete" && "$(basename "$dir")" == "$(key_of "$v")" ]] &&
            { [[ -z "$openssl_version" ]] || dpkg --compare-versions "$v" gt "$openssl_version"; }; then
            openssl_version="$v"
        fi
    done
    [[ -n "$openssl_version" ]] ||
        die "no version of the source package openssl can be fetched (listed: ${tried[*]:-none}), and none was built before"
    step "using OpenSSL $openssl_version, built before"
fi
key="$(key_of "$openssl_version")"
deps="$cache_dir/$key"

if ((print_deps)); then
    echo "$deps"
    [[ -f "$deps/.complete" ]]
    exit
fi

link_current() {
    if [[ "$(readlink "$cache_dir/current" 2>/dev/null)" != "$key" ]]; then
        ln -sfn "$key" "$cache_dir/current.new" && mv -Tf "$cache_dir/current.new" "$cache_dir/current"
    fi
}

# The licence texts of what a Windows program links in, for the release zip: OpenSSL's and ICU's
# from their sources, the mingw-w64 runtime's and winpthreads' and GCC's runtime library
# exception from the installed packages' copyright files. A folder built before this step gets
# them from the source packages' original tarballs (a download, no build).
collect_licenses() {
    local dir="$1" lic="$1/licenses" tmp tarball
    mkdir -p "$lic"
    cp -f /usr/share/doc/mingw-w64-common/copyright "$lic/mingw-w64-runtime-and-winpthreads.txt"
    cp -f /usr/share/doc/gcc-mingw-w64-base/copyright "$lic/gcc-runtime-library-exception.txt"
    if [[ ! -f "$lic/ICU-LICENSE.txt" ]]; then
        local icu_lic
        icu_lic="$(find "$dir/share/icu" -name LICENSE 2>/dev/null | head -1)"
        [[ -n "$icu_lic" ]] && cp -f "$icu_lic" "$lic/ICU-LICENSE.txt"
    fi
    if [[ ! -f "$lic/OpenSSL-LICENSE.txt" && -f "$dir/.done-openssl" ]]; then
        tmp="$(mktemp -d)"
        if (cd "$tmp" && apt-get "${apt_opts[@]}" source -qq --download-only --only-source "openssl=$(cat "$dir/.done-openssl")" >/dev/null 2>&1); then
            tarball="$(find "$tmp" -name 'openssl_*.orig.tar.*' ! -name '*.asc' | head -1)"
            [[ -n "$tarball" ]] && tar -xf "$tarball" -C "$tmp" --wildcards '*/LICENSE.txt' 2>/dev/null &&
                cp -f "$(find "$tmp" -name LICENSE.txt | head -1)" "$lic/OpenSSL-LICENSE.txt"
        fi
        rm -rf "$tmp"
    fi
    [[ -f "$lic/OpenSSL-LICENSE.txt" && -f "$lic/ICU-LICENSE.txt" ]] ||
        die "could not collect the OpenSSL and ICU licence texts into $lic"
}

if [[ -f "$deps/.complete" ]]; then
    [[ -f "$deps/licenses/OpenSSL-LICENSE.txt" ]] || collect_licenses "$deps"
    link_current
    step "dependencies up to date in $deps"
    exit 0
fi

# --- 3. Builds ----------------------------------------------------------------------------------
step "building into $deps (OpenSSL $openssl_version, ICU $icu_version, GoogleTest $gtest_version, mingw gcc $gcc_version, $jobs jobs)"
# Components are installed straight into their final folder (their CMake and pkg-config files
# record it); the stamp .complete, written last, is what makes the folder usable.
partial="$deps"
mkdir -p "$partial"
work="$(mktemp -d "$cache_dir/.build.XXXXXX")"
cleanup() {
    local rc=$?
    rm -rf "$work" "$probe_dir"
    if ((rc != 0)); then
        echo "setup-windows: failed; the components finished so far stay in $partial for the next run" >&2
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a build command with its output in a log; on failure shows the log's end.
run_logged() {
    local log="$1"
    shift
    if ! "$@" >>"$log" 2>&1; then
        echo "setup-windows: '$*' failed; last lines of $log:" >&2
        tail -n 40 "$log" >&2
        cp "$log" "$cache_dir/" 2>/dev/null && echo "setup-windows: full log: $cache_dir/$(basename "$log")" >&2
        exit 1
    fi
}

fetch_source() { # <package> <version>: unpacks the Debian source package (patches applied) into $work
    step "fetching the Debian source package $1 $2"
    (cd "$work" && run_logged "$work/$1-fetch.log" apt-get "${apt_opts[@]}" source -qq --only-source "$1=$2")
}

# The Boost headers, and only them.
mkdir -p "$partial/boost/include"
ln -sfn /usr/include/boost "$partial/boost/include/boost"

# The folders that OpenSSL compiles in and reads at run time: OPENSSLDIR (openssl.cnf, which
# libssl loads on its first use, and the default certificate store), ENGINESDIR and MODULESDIR.
# Configure would make them from --prefix, a Linux path here, which Windows reads as a folder
# on the current drive (C:\var\cache\...) that any local user may create. These are the
# standard Windows locations of OpenSSL, which only administrators can write to.
openssl_dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
              "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
              "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")

# Each function and object in a section of its own, so that a program's link can leave out what
# it does not call (the helper links with --gc-sections).
section_flags=(-ffunction-sections -fdata-sections)

# What of OpenSSL the helper does not use is left out, and the rest is optimised for size (with
# all of OpenSSL 3.5 at Configure's own -O3 the exe was 9.4 MB, with this 7.6 MB): the helper
# serves TLS 1.2 and 1.3 over TCP with certificates in PEM files (RSA or EC keys, encrypted with
# AES or DES), and uses none of QUIC, DTLS, engines, compression, CMS, CMP, time stamps,
# certificate transparency, OCSP (and its HTTP client), binary-field curves, SLH-DSA and ML-DSA
# signatures, or the national and legacy ciphers below.
openssl_unused=(no-quic no-ssl3 no-dtls no-srtp no-sctp no-engine no-comp no-cms no-cmp no-ts
                no-ct no-http no-ocsp no-ec2m no-slh-dsa no-ml-dsa no-idea no-rc2 no-rc4 no-rc5
                no-mdc2 no-whirlpool no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 no-siphash)

if [[ ! -f "$partial/.done-openssl" ]]; then
    fetch_source openssl "$openssl_version"
    src="$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -1)"
    [[ -n "$src" ]] || die "apt-get source openssl unpacked nothing"
    step "building OpenSSL for mingw64 (static libraries)"
    log="$work/openssl-build.log"
    # shellcheck disable=SC2030  # the cross tools are meant for this subshell only
    (cd "$src" && export CC="$triple-gcc-posix" AR="$triple-gcc-ar-posix" \
        RANLIB="$triple-gcc-ranlib-posix" RC="$triple-windres" &&
        run_logged "$log" perl Configure mingw64 no-shared no-tests no-module "${openssl_unused[@]}" \
            -Os "${section_flags[@]}" \
            --prefix="$partial" --libdir=lib &&
        run_logged "$log" make -j"$jobs" build_libs "${openssl_dirs[@]}" &&
        run_logged "$log" make install_dev)
    [[ -f "$partial/lib/libssl.a" && -f "$partial/lib/libcrypto.a" ]] || die "OpenSSL installed no static libraries"
    mkdir -p "$partial/licenses" && cp -f "$src/LICENSE.txt" "$partial/licenses/OpenSSL-LICENSE.txt"
    echo "$openssl_version" >"$partial/.done-openssl"
    rm -rf "$src"
fi

if [[ ! -f "$partial/.done-icu" ]]; then
    fetch_source icu "$icu_version"
    src="$(find "$work" -maxdepth 1 -type d -name 'icu-*' | head -1)"
    [[ -n "$src" && -x "$src/source/configure" ]] || die "apt-get source icu unpacked no source/configure"
    icu_common=(--enable-static --disable-shared --disable-tests --disable-samples
                --disable-extras --disable-layoutex)
    step "building ICU's tools natively"
    log="$work/icu-native.log"
    mkdir -p "$work/icu-native" "$work/icu-cross"
    (cd "$work/icu-native" &&
        run_logged "$log" "$src/source/configure" --prefix="$work/icu-native-unused" "${icu_common[@]}" &&
        run_logged "$log" make -j"$jobs")
    # The helper uses ICU only for UTS #46 processing, whose one data item is uts46.nrm (the
    # normalisation, bidi and character properties it also needs are compiled into libicuuc).
    # The cross build packages whatever archive source/data/in holds, so that archive is
    # replaced by one with that item alone: about 60 KB instead of ICU's whole 31 MB of data.
    dat="$(find "$src/source/data/in" -maxdepth 1 -name 'icudt*.dat' | head -1)"
    [[ -n "$dat" ]] || die "ICU's source has no data archive in source/data/in"
    step "keeping only ${icu_data_items[*]} of ICU's data"
    mkdir -p "$work/icu-items"
    for item in "${icu_data_items[@]}"; do
        run_logged "$log" "$work/icu-native/bin/icupkg" -x "$item" -d "$work/icu-items" "$dat"
    done
    # icupkg names the items after the output file, which must keep the archive's own name.
    printf '%s\n' "${icu_data_items[@]}" >"$work/icu-items/items.lst"
    (cd "$work/icu-items" &&
        run_logged "$log" "$work/icu-native/bin/icupkg" -tl -a items.lst new "$(basename "$dat")")
    mv -f "$work/icu-items/$(basename "$dat")" "$dat"
    step "cross-building ICU for $triple (data as a static library)"
    log="$work/icu-cross.log"
    # shellcheck disable=SC2031  # so are these: nothing set in the OpenSSL build is read here
    (cd "$work/icu-cross" && export CC="$triple-gcc-posix" CXX="$triple-g++-posix" \
        AR="$triple-gcc-ar-posix" RANLIB="$triple-gcc-ranlib-posix" \
        CPPFLAGS="-DU_STATIC_IMPLEMENTATION" CFLAGS="-O2 ${section_flags[*]}" CXXFLAGS="-O2 ${section_flags[*]}" &&
        run_logged "$log" "$src/source/configure" --host="$triple" --with-cross-build="$work/icu-native" \
            --prefix="$partial" --with-data-packaging=static --disable-tools --disable-icuio \
            "${icu_common[@]}" &&
        run_logged "$log" make -j"$jobs" &&
        run_logged "$log" make install)
    # ICU's mingw install puts the real data library in bin/ as sicudt.a and leaves the empty
    # stub (no data: every service fails with U_MISSING_RESOURCE_ERROR) as lib/libsicudt.a.
    if [[ -f "$partial/bin/sicudt.a" ]]; then
        mv -f "$partial/bin/sicudt.a" "$partial/lib/libsicudt.a"
    fi
    # ICU names its static Windows libraries with an "s" (libsicuuc.a); CMake's FindICU looks for
    # that prefix only with MSVC, so the plain names point to them.
    for a in "$partial"/lib/libsicu*.a; do
        [[ -e "$a" ]] || continue
        b="$(basename "$a")"
        ln -sfn "$b" "$partial/lib/lib${b#libs}"
    done
    [[ -f "$partial/lib/libicuuc.a" && -f "$partial/lib/libicudt.a" ]] || die "ICU installed no static libraries"
    # The stub holds no data item; the real library holds the archive of the items kept.
    (($(stat -c %s "$partial/lib/libsicudt.a") > 50000)) || die "ICU installed only its stub data library"
    echo "$icu_version" >"$partial/.done-icu"
    rm -rf "$src" "$work/icu-native" "$work/icu-cross"
fi

if [[ ! -f "$partial/.done-gtest" ]]; then
    step "building GoogleTest from /usr/src/googletest"
    log="$work/gtest.log"
    run_logged "$log" cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DEBH_WINDOWS_DEPS="$partial" -DEBH_WINDOWS_DEPS_BOOTSTRAP=ON \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$partial" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    run_logged "$log" ninja -C "$work/gtest" -j"$jobs" install
    [[ -f "$partial/lib/libgtest.a" && -d "$partial/lib/cmake/GTest" ]] || die "GoogleTest installed no library"
    echo "$gtest_version" >"$partial/.done-gtest"
fi

collect_licenses "$partial"
cat >"$partial/.complete" <<EOF
openssl $openssl_version
icu $icu_version
googletest $gtest_version
mingw-gcc $gcc_version
boost-headers $boost_version
icu-data ${icu_data_items[*]}
recipe $recipe
toolchain $toolchain
built $(date -u +%Y-%m-%dT%H:%M:%SZ) in $((SECONDS - started)) s with $jobs jobs
EOF
link_current
step "done: $deps"
