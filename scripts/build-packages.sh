#!/usr/bin/env bash
# Builds the Debian package for Debian 12 (bookworm) and Debian 13 (trixie), each in a fresh
# minimal root of that release, by the README's Install steps exactly as written there, then
# checks each: its version suffix (~deb12, ~deb13), its Depends, its debug symbols, lintian of
# that release (no E: or W: tag), and a whole login through it in a second fresh root of the
# same release where only the package was installed (agent-sim and mock-idp from the build, the
# curl follower as the browser, in a private network namespace). The packages are left in
# <state>/out/<release>/.
# Usage: scripts/build-packages.sh [--archive URL] [--release NAME ...] [--state DIR] [--keep]
#   --archive URL   the Debian archive the roots install from (default http://deb.debian.org/debian;
#                   also EBH_ARCHIVE)
#   --release NAME  bookworm or trixie, more than once (default both)
#   --state DIR     work folder (default /var/tmp/ebh-build-packages); its roots are removed at the
#                   end unless --keep is given; out/ stays
# The minimal roots made by debootstrap are kept under /var/cache/external-browser-helper/roots
# (EBH_ROOT_CACHE) and copied for each use, so a second run starts at once.
# Needs root (debootstrap, chroot, unshare) and the archive.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
archive="${EBH_ARCHIVE:-http://deb.debian.org/debian}"
cache="${EBH_ROOT_CACHE:-/var/cache/external-browser-helper/roots}"
state=/var/tmp/ebh-build-packages
keep=0
releases=()
while (($#)); do
    case "$1" in
        --archive) archive="${2:?--archive needs a URL}"; shift 2 ;;
        --release) releases+=("${2:?--release needs a name}"); shift 2 ;;
        --state) state="${2:?--state needs a folder}"; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
        --version) exec "$root/scripts/project-version.sh" build-packages.sh ;;
        *) echo "build-packages.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
((${#releases[@]})) || releases=(bookworm trixie)
for release in "${releases[@]}"; do
    case "$release" in
        bookworm|trixie) ;;
        *) echo "build-packages.sh: unknown release '$release' (bookworm or trixie)" >&2; exit 2 ;;
    esac
done
# shellcheck source=debian-roots.sh
. "$root/scripts/debian-roots.sh"
require_root_tools build-packages.sh

version="$(sed -n 's/^project(ExternalBrowserHelper VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
src=/src/ExternalBrowserHelper
# The README's Install steps: the first sh block of its Install section, line by line.
# shellcheck disable=SC2016  # the backquotes are the Markdown fence, not a command
steps="$(sed -n '/^## Install$/,/^## /p' "$root/README.md" | sed -n '/^```sh$/,/^```$/{/^```/d;p}' |
         sed 's/[[:space:]]*#.*$//' | sed '/^$/d')"
[[ -n "$steps" ]] || { echo "build-packages.sh: no sh block in the README's Install section" >&2; exit 1; }

roots=()
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
    unmount_all
    if ((keep == 0)); then
        local r
        for r in "${roots[@]}"; do
            # Never remove through a mount that is still there.
            if mounted_under "$r"; then
                echo "build-packages: $r still has mounts; left in place" >&2
            else
                rm -rf --one-file-system "$r"
            fi
        done
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# fresh_root RELEASE DIR: a copy of the cached minimal root of RELEASE, with the archive as its
# only source, and /proc, /sys and /dev mounted.
fresh_root() {
    local release="$1" dir="$2" base="$cache/$1"
    if [[ ! -x "$base/usr/bin/apt-get" ]]; then
        echo "build-packages: debootstrap $release (minbase) into $base"
        mkdir -p "$cache"
        rm -rf --one-file-system "$base.new"
        debootstrap_minbase "$release" "$base.new" "$archive" "$cache/$release.log"
        mv "$base.new" "$base"
    fi
    rm -rf --one-file-system "$dir"
    mkdir -p "$(dirname "$dir")"
    cp -a "$base" "$dir"
    roots+=("$dir")
    rm -f "$dir"/etc/apt/sources.list.d/*
    printf 'deb %s %s main\ndeb %s %s-updates main\n' "$archive" "$release" "$archive" "$release" \
        >"$dir/etc/apt/sources.list"
    prepare_root "$dir"
}
# in_root DIR COMMAND: COMMAND in the root DIR, by bash, with a clean environment.
in_root() {
    chroot "$1" "${root_environment[@]}" DEBIAN_FRONTEND=noninteractive bash -c "$2"
}

mkdir -p "$state/out"
summary=()
failed=0
for release in "${releases[@]}"; do
    case "$release" in bookworm) number=12 ;; trixie) number=13 ;; esac
    out="$state/out/$release"
    log="$state/$release"
    rm -rf "$out"
    mkdir -p "$out"
    problems=0
    note() { echo "build-packages: $release: $*"; }
    bad() { echo "build-packages: $release: FAILED: $*"; problems=$((problems + 1)); }

    # 1. The build, by the README's steps, in a fresh root.
    build="$state/roots/$release-build"
    fresh_root "$release" "$build"
    git clone -q --no-hardlinks "$root" "$build$src"
    note "building $(git -C "$build$src" log -1 --format='%h %s' | cut -c1-60)"
    started=$SECONDS
    # apt asks before it installs: answered as a person would.
    if ! in_root "$build" "set -e -x; cd $src; $steps" >"$log-build.log" 2>&1 < <(yes); then
        bad "the README's Install steps (last lines of $log-build.log):"
        tail -n 25 "$log-build.log"
    fi
    note "README steps: $((SECONDS - started)) s"
    cp "$build$src"/build/release/external-browser-helper_*.deb "$build$src"/build/release/*.ddeb \
        "$out/" 2>/dev/null || true
    deb="$out/external-browser-helper_${version}~deb${number}_$(dpkg --print-architecture).deb"
    ddeb="${deb/external-browser-helper_/external-browser-helper-dbgsym_}"
    ddeb="${ddeb%.deb}.ddeb"
    if [[ ! -f "$deb" ]]; then
        bad "no $(basename "$deb") (made: $(find "$out" -mindepth 1 -printf '%f ')"
        summary+=("$release: FAILED (no package)")
        failed=1
        unmount_all
        continue
    fi
    note "made $(basename "$deb") and $(basename "$ddeb")"
    depends="$(dpkg-deb -f "$deb" Depends)"
    note "Depends: $depends"
    [[ "$depends" == *"libc6 ("* && "$depends" == *libssl* && "$depends" == *libicu* ]] ||
        bad "Depends does not name the helper's libraries"
    [[ -f "$ddeb" ]] || bad "no $(basename "$ddeb")"
    if [[ -f "$ddeb" ]]; then
        dpkg-deb --fsys-tarfile "$deb" |
            tar -xOf - ./usr/libexec/external-browser-helper/ExternalBrowserHelper >"$log-helper"
        helper_id="$(LC_ALL=C readelf -n "$log-helper" | sed -n 's/.*Build ID: //p')"
        rm -f "$log-helper"
        [[ -n "$helper_id" && "$(dpkg-deb -f "$ddeb" Build-Ids)" == "$helper_id" ]] ||
            bad "the debug symbols' Build-Ids ($(dpkg-deb -f "$ddeb" Build-Ids)) are not the helper's ($helper_id)"
    fi
    # lintian of this release, on both packages.
    cp "$deb" "$ddeb" "$build/tmp/" 2>/dev/null || true
    if in_root "$build" "apt-get install -y -qq --no-install-recommends lintian >/dev/null &&
                         lintian --no-cfg /tmp/$(basename "$deb") /tmp/$(basename "$ddeb")" \
            >"$log-lintian.log" 2>&1; then
        :
    fi
    rm -f "$build/tmp/$(basename "$deb")" "$build/tmp/$(basename "$ddeb")"
    lintian_version="$(in_root "$build" "dpkg-query -W -f='\${Version}' lintian" 2>/dev/null || true)"
    tags="$(grep -E '^[EW]: ' "$log-lintian.log" || true)"
    if [[ -z "$lintian_version" ]]; then
        bad "lintian could not be installed ($log-lintian.log)"
    elif [[ -n "$tags" ]]; then
        bad "lintian $lintian_version:"$'\n'"$tags"
    else
        note "lintian $lintian_version: no E: or W: tag"
    fi
    # The tools for the login, with the packages of their libraries.
    tools="$state/roots/$release-tools"
    rm -rf "$tools"
    in_root "$build" "cmake --install $src/build/release --component tools --prefix /tmp/tools" \
        >"$log-tools.log" 2>&1 || bad "the tools could not be installed ($log-tools.log)"
    mkdir -p "$tools" && cp -a "$build/tmp/tools/bin" "$tools/"
    tool_packages="$(in_root "$build" "ldd /tmp/tools/bin/* | awk '/=> \//{print \$3}' | sort -u |
                                       xargs -r dpkg -S 2>/dev/null | cut -d: -f1 | sort -u | tr '\n' ' '")"
    unmount_all

    # 2. A fresh root with only the package (and curl and the tools' libraries): a whole login.
    run="$state/roots/$release-run"
    fresh_root "$release" "$run"
    cp "$deb" "$run/tmp/"
    mkdir -p "$run/opt/ebh"
    cp -a "$tools/bin" "$run/opt/ebh/"
    cp "$root/tests/packaging/follow-login.sh" "$run/opt/ebh/"
    if ! in_root "$run" "apt-get update -qq && apt-get install -y -qq --no-install-recommends \
                         /tmp/$(basename "$deb") curl $tool_packages" >"$log-install.log" 2>&1; then
        bad "apt install of the package (last lines of $log-install.log):"
        tail -n 15 "$log-install.log"
    fi
    rm -f "$run/tmp/$(basename "$deb")"
    installed="$(in_root "$run" "dpkg-query -W -f='\${Version}' external-browser-helper" 2>/dev/null ||
                 true)"
    [[ "$installed" == "$version~deb$number" ]] || bad "installed version '$installed'"
    token="Pkg$RANDOM$RANDOM"
    status=0
    unshare -n bash -c 'ip link set lo up && exec "$@"' _ chroot "$run" /usr/bin/env -i \
        PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        /opt/ebh/bin/agent-sim --helper /usr/libexec/external-browser-helper/ExternalBrowserHelper \
        --mock-idp --mock-token "$token" --timeout 30 --env BROWSER=/opt/ebh/follow-login.sh \
        --send '0:{login-auto}' --expect -2 --expect -3 --expect-return-page \
        >"$log-login.out" 2>"$log-login.err" || status=$?
    if [[ "$status" == 0 ]] && grep -qxF "{\"result\":-3,\"cookieValue\":\"$token\"}" "$log-login.out" &&
        grep -qxF '{"returnPage":"/done"}' "$log-login.out"; then
        note "login through the installed package: token received, return page reached"
    else
        bad "login through the installed package: agent-sim exit $status"
        tail -n 10 "$log-login.out" "$log-login.err"
    fi
    if grep -qF "$token" "$log-login.err"; then
        bad "the token is in the helper's log"
    fi
    unmount_all
    if ((problems == 0)); then
        summary+=("$release: passed: $(basename "$deb"), $(basename "$ddeb")")
    else
        summary+=("$release: FAILED ($problems problems)")
        failed=1
    fi
done

echo "=== build-packages results (archive $archive)"
printf '%s\n' "${summary[@]}"
echo "packages in $state/out"
exit "$failed"
