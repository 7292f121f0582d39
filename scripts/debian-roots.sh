# shellcheck shell=bash
# Sourced by scripts/build-packages.sh and scripts/check-debian13.sh, which build minimal Debian
# roots with debootstrap and run commands in them with chroot and unshare, as root.

# require_root_tools NAME: ends the script NAME unless it runs as root, and installs debootstrap,
# unshare, ip and git when one of them is missing.
require_root_tools() {
    if [[ "$(id -u)" != 0 ]]; then
        echo "$1: needs root (debootstrap, chroot, unshare)" >&2
        exit 2
    fi
    local tool
    for tool in debootstrap unshare ip git; do
        if ! command -v "$tool" >/dev/null; then
            echo "$1: installing debootstrap, util-linux, iproute2, git"
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
                debootstrap util-linux iproute2 git >/dev/null
            break
        fi
    done
}

# debootstrap_minbase RELEASE DIR ARCHIVE LOG: a minimal root of RELEASE in DIR, with the CA
# certificates, from ARCHIVE; its output in LOG, whose end is shown before the script ends when
# it fails.
debootstrap_minbase() {
    debootstrap --variant=minbase --include=ca-certificates "$1" "$2" "$3" >"$4" 2>&1 ||
        { tail -n 30 "$4"; exit 1; }
}

# The mounts made by prepare_root, undone by unmount_all.
mounted=()

# prepare_root DIR: /proc, /sys and /dev mounted in the root DIR, and this machine's resolver.
prepare_root() {
    local fs
    for fs in proc sys dev; do
        mkdir -p "$1/$fs"
    done
    mount -t proc proc "$1/proc" && mounted+=("$1/proc")
    mount --rbind /sys "$1/sys" && mount --make-rslave "$1/sys" && mounted+=("$1/sys")
    mount --rbind /dev "$1/dev" && mount --make-rslave "$1/dev" && mounted+=("$1/dev")
    cp /etc/resolv.conf "$1/etc/resolv.conf"
}

# unmount_all: undoes the mounts of prepare_root, the last first.
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -R "${mounted[$i]}" 2>/dev/null || umount -R -l "${mounted[$i]}" 2>/dev/null || true
    done
    mounted=()
}

# mounted_under DIR: whether something is still mounted at DIR or below it, where removing the
# folder would reach into the mounted file system. DIR is compared as text, not as a pattern.
mounted_under() {
    findmnt -rn -o TARGET |
        awk -v dir="$1" '$0 == dir || index($0, dir "/") == 1 { found = 1 } END { exit !found }'
}

# The clean environment of a command run in a root: chroot DIR "${root_environment[@]}" COMMAND.
# shellcheck disable=SC2034  # used by the scripts that source this file
root_environment=(/usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
                  HOME=/root LANG=C.UTF-8 TERM=dumb NINJA_FLAGS="${NINJA_FLAGS:-}")
