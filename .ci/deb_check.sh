#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# deb_check.sh — the Debian package, built as Debian's builders build it and
# installed as a user installs it. In a minimal Debian 12 root made here with
# debootstrap, as root, where / is not a mount point: the build dependencies
# of debian/control from the archive (without recommends, as sbuild takes
# them), then `dpkg-buildpackage -us -uc -b`, whose dh_auto_test runs the
# whole suite, which must pass with no test skipped. lintian must report no
# error. Then, in a second copy of the minimal root with nothing else in it,
# `apt install ./qxf_*.deb` as the README writes it, and the installed
# programs must round-trip the sample font and man must find their pages.
#
#   .ci/deb_check.sh          (as root)
#
# Environment: QXF_DEBIAN_MIRROR, QXF_DEBIAN_SECURITY (the archives, by
# default Debian's), DEB_BUILD_OPTIONS for the build (by default
# parallel=<cores>), QXF_DEB_KEEP=1 keeps both roots and the package files
# for a look afterwards.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
mirror=${QXF_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${QXF_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}
build_options=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
start=$SECONDS

fail() { echo "deb check: $*" >&2; exit 1; }
step() { echo "== [$((SECONDS - start))s] $*"; }

[ "$(id -u)" = 0 ] || fail "needs root (debootstrap, chroot, mounts)"

missing=$("$src/.ci/packages" --missing ci)
if [ -n "$missing" ]; then
    step "installing" $missing "on this machine"
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >/dev/null
fi

version=$(sed -n 's/^project(qxf VERSION \([^ ]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
work=$(mktemp -d /var/tmp/qxf-deb.XXXXXX)
build_root=$work/build-root
clean_root=$work/clean-root
mounted=()

mounts_below() { awk -v r="$1/" 'index($2, r) == 1 { print $2 }' /proc/self/mounts; }

cleanup() {
    local status=$? pid m r
    set +e
    # Whatever was left running in a root holds its mounts.
    for pid in /proc/[0-9]*; do
        r=$(readlink "$pid/root" 2>/dev/null)
        [ "$r" = "$build_root" ] || [ "$r" = "$clean_root" ] && kill -9 "${pid#/proc/}" 2>/dev/null
    done
    for ((m = ${#mounted[@]} - 1; m >= 0; m--)); do
        umount -R "${mounted[$m]}" || umount -R -l "${mounted[$m]}"
    done
    if [ -n "$(mounts_below "$work")" ]; then
        # Never remove a tree that still reaches into the host's /dev or /sys.
        echo "deb check: still mounted, $work left in place:" >&2
        mounts_below "$work" >&2
        status=1
    elif [ "${QXF_DEB_KEEP:-0}" = 1 ]; then
        echo "deb check: roots and package kept in $work"
    else
        rm -rf "$work"
    fi
    echo "== deb check: $((SECONDS - start))s in all, status $status"
    exit "$status"
}
trap cleanup EXIT

# /proc, /sys and /dev as a package builder's chroot has them; / itself
# stays a plain folder of the host's file system, not a mount point.
mount_system() {  # ROOT
    mount -t proc proc "$1/proc" && mounted+=("$1/proc")
    mount -t sysfs sysfs "$1/sys" && mounted+=("$1/sys")
    mount --rbind /dev "$1/dev" && mounted+=("$1/dev") && mount --make-rslave "$1/dev"
}

in_root() {  # ROOT COMMAND...
    local root=$1
    shift
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"
}

logged() {  # LOG WHAT COMMAND...: the command's output goes to the log
    local log=$work/$1 what=$2
    shift 2
    "$@" >"$log" 2>&1 || { tail -n 40 "$log"; fail "$what failed (log: $log)"; }
}

step "debootstrap --variant=minbase bookworm $mirror"
logged debootstrap.log "debootstrap" debootstrap --variant=minbase bookworm "$build_root" "$mirror"
cat >"$build_root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$build_root/etc/hosts"
cp -L /etc/resolv.conf "$build_root/etc/resolv.conf"
# The root to install into is the same minimal system, untouched by the build.
cp -a "$build_root" "$clean_root"

# Tracked files only, as they stand in the work tree (in CI, the clean
# clone), in a folder named as Debian names an unpacked source package.
step "copying the checkout ($(git -C "$src" rev-parse --short HEAD)) to /build/qxf-$version"
mkdir -p "$build_root/build"
snapshot=$(git -C "$src" stash create)
git -C "$src" archive --prefix="qxf-$version/" "${snapshot:-HEAD}" | tar -x -C "$build_root/build"
mount_system "$build_root"
# What the build leaves in the source tree must all be ignored by
# .gitignore: a record of the tree as unpacked, to compare with afterwards.
tree=$build_root/build/qxf-$version
git -C "$tree" init -q && git -C "$tree" add -A &&
    git -C "$tree" -c user.name=ci -c user.email=ci@localhost commit -qm tree

step "installing dpkg-dev, debhelper and the Build-Depends of debian/control"
logged build-deps.log "installing the build dependencies" in_root "$build_root" sh -c "
    apt-get update &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends build-essential dpkg-dev &&
    cd /build/qxf-$version &&
    DEBIAN_FRONTEND=noninteractive apt-get build-dep -y --no-install-recommends ./"

step "DEB_BUILD_OPTIONS='$build_options' dpkg-buildpackage -us -uc -b, with the test suite, as root"
logged dpkg-buildpackage.log "dpkg-buildpackage" in_root "$build_root" sh -c "
    cd /build/qxf-$version && DEB_BUILD_OPTIONS='$build_options' dpkg-buildpackage -us -uc -b"
log=$work/dpkg-buildpackage.log
grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$log" ||
    fail "the test suite did not pass in the package build (log: $log)"
# Build-Depends holds every test package, and the build runs as root, where
# even the full-disk tests run: nothing may skip.
if grep -E 'Not Run|\*\*\*Skipped|\(Skipped\)$' "$log"; then
    fail "tests were skipped in the package build: see debian/control's Build-Depends"
fi
grep -qE 'FullDisk\.[A-Za-z0-9_]+ \.* +Passed' "$log" || fail "the full-disk tests did not run"
untracked=$(git -C "$tree" status --porcelain)
[ -z "$untracked" ] || fail "the package build left files that .gitignore does not cover: $untracked"
deb=$build_root/build/qxf_${version}_$(in_root "$build_root" dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb") was built"

step "lintian $(lintian --version | sed 's/^Lintian v//')"
# Warnings and notes are shown; an error fails.
lintian_status=0
lintian --fail-on error --display-info "${deb%.deb}.changes" >"$work/lintian.log" 2>&1 ||
    lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$lintian_status" = 0 ] || fail "lintian reports errors (status $lintian_status)"

step "apt install ./$(basename "$deb") in a clean root"
mkdir "$clean_root/tmp/qxf"
cp "$deb" "$clean_root/tmp/qxf/"
cp "$src/samples/sample.pfb" "$clean_root/tmp/qxf/"
mount_system "$clean_root"
logged install.log "installing the package" in_root "$clean_root" sh -c "
    apt-get update &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y man-db &&
    cd /tmp/qxf && DEBIAN_FRONTEND=noninteractive apt install -y ./qxf_*.deb"

step "the installed programs on samples/sample.pfb"
in_root "$clean_root" sh -euc '
    fail() { echo "deb check: installed package: $*" >&2; exit 1; }
    [ "$(qxfpack --version)" = "qxfpack '"$version"'" ] || fail "qxfpack --version: $(qxfpack --version)"
    [ "$(qxfunpack --version)" = "qxfunpack '"$version"'" ] || fail "qxfunpack --version"
    cd /tmp/qxf
    qxfpack sample.pfb > sample.qxf
    head -n 1 sample.qxf | grep -qx "%!qxf [0-9]* sample.pfb" || fail "record header: $(head -n 1 sample.qxf)"
    mkdir out && cd out
    qxfunpack ../sample.qxf 2> ../lines
    grep -qx "extracting filename=(sample.pfb) from_len=[0-9]*" ../lines || fail "qxfunpack said: $(cat ../lines)"
    # A rebuilt font is a fixed point: it packs to the very same record.
    qxfpack sample.pfb | cmp - ../sample.qxf || fail "the rebuilt font packs to another record"
    [ "$(qxfunpack --list ../sample.qxf)" = sample.pfb ] || fail "qxfunpack --list"
    for doc in README.md format.md copyright; do
        [ -f "/usr/share/doc/qxf/$doc" ] || fail "/usr/share/doc/qxf/$doc is not installed"
    done
    grep -qx "License: Expat" /usr/share/doc/qxf/copyright || fail "copyright names no Expat license"
    for page in qxfpack qxfunpack; do
        found=$(man -w "$page") || fail "man -w $page finds nothing"
        [ "$found" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page: $found"
    done
    echo "installed: $(dpkg-query -W -f="\${Package} \${Version}" qxf), $(man -w qxfpack), $(man -w qxfunpack)"
'
step "passed"
