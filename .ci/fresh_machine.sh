#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fresh_machine.sh — the README's quick start, run as a new user runs it: on
# a minimal Debian 12 made here with debootstrap, with nothing added but
# what a stock installation has and minbase lacks (sudo), as an ordinary
# user with sudo rights, in a copy of this checkout.
#
#   .ci/fresh_machine.sh          (as root)
#
# The two commands are taken from README.md, between its quick-start
# markers, and run as written there, so the README cannot drift from what
# CI checks. It fails if either command fails, if the first does not print
# a record, or if the suite of the second leaves any test failed, skipped or
# not run. Nothing is cached: every run bootstraps a new root and removes it.
#
# Environment: QXF_DEBIAN_MIRROR, QXF_DEBIAN_SECURITY (the archives, by
# default Debian's), QXF_FRESH_KEEP=1 keeps the root for a look afterwards.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
mirror=${QXF_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${QXF_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}
user=qxf
start=$SECONDS

fail() { echo "fresh machine: $*" >&2; exit 1; }
step() { echo "== [$((SECONDS - start))s] $*"; }

[ "$(id -u)" = 0 ] || fail "needs root (debootstrap, chroot, mounts)"

# The two commands, as the README writes them.
commands=()
while IFS= read -r line; do
    commands+=("$line")
done < <(sed -n '/^<!-- quick-start:begin -->$/,/^<!-- quick-start:end -->$/p' "$src/README.md" |
         sed '/^<!--/d; /^```/d; /^[[:space:]]*$/d')
[ ${#commands[@]} = 2 ] ||
    fail "expected two commands between the quick-start markers of README.md, found ${#commands[@]}"
# The README gives them once more for root without sudo: they must be the
# same commands, each "sudo " dropped.
as_root=$(sed -n '/^<!-- quick-start-root:begin -->$/,/^<!-- quick-start-root:end -->$/p' "$src/README.md" |
          sed '/^<!--/d; /^```/d; /^[[:space:]]*$/d')
[ "$as_root" = "$(printf '%s\n' "${commands[@]}" | sed 's/sudo //g')" ] ||
    fail "the README's commands for root are not its two commands without sudo"

missing=$("$src/.ci/packages" --missing ci)
if [ -n "$missing" ]; then
    step "installing" $missing "on this machine"
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >/dev/null
fi

work=$(mktemp -d /var/tmp/qxf-fresh.XXXXXX)
root=$work/root
mounted=()

mounts_below_root() { awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/self/mounts; }

cleanup() {
    local status=$? pid m
    set +e
    # Whatever the commands left running in the root holds its mounts.
    for pid in /proc/[0-9]*; do
        [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "${pid#/proc/}" 2>/dev/null
    done
    for ((m = ${#mounted[@]} - 1; m >= 0; m--)); do
        umount -R "${mounted[$m]}" || umount -R -l "${mounted[$m]}"
    done
    if [ -n "$(mounts_below_root)" ]; then
        # Never remove a tree that still reaches into the host's /dev or /sys.
        echo "fresh machine: still mounted, $work left in place:" >&2
        mounts_below_root >&2
        status=1
    elif [ "${QXF_FRESH_KEEP:-0}" = 1 ] && [ -d "$root" ]; then
        echo "fresh machine: root kept in $root"
    else
        rm -rf "$work"
    fi
    echo "== fresh machine: $((SECONDS - start))s in all, status $status"
    exit "$status"
}
trap cleanup EXIT

step "debootstrap --variant=minbase bookworm $root $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log"; fail "debootstrap failed"; }

# What the installer of a stock system sets up: its archives, the name of
# the host, the resolver, and sudo.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$root/etc/hosts"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

for fs in proc sys dev; do
    case $fs in
        proc) mount -t proc proc "$root/proc" ;;
        sys) mount -t sysfs sysfs "$root/sys" ;;
        dev) mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" ;;
    esac
    mounted+=("$root/$fs")
done

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

step "installing sudo and adding the user $user"
in_root sh -c 'apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y sudo' \
    >"$work/sudo.log" 2>&1 || { tail -n 30 "$work/sudo.log"; fail "cannot install sudo"; }
in_root useradd --create-home --shell /bin/bash --groups sudo "$user"
# A user types a password; CI has no one to type it.
echo "$user ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
chmod 0440 "$root/etc/sudoers.d/$user"

# Tracked files only, as they stand in the work tree (in CI, the clean
# clone): never a build tree or anything else left lying around.
step "copying the checkout ($(git -C "$src" rev-parse --short HEAD)) to /home/$user/qxf"
snapshot=$(git -C "$src" stash create)
git -C "$src" archive --prefix=qxf/ "${snapshot:-HEAD}" | tar -x -C "$root/home/$user"
in_root chown -R "$user:$user" "/home/$user/qxf"

# Each command in a login shell of the user, in the project folder, as a
# terminal would run it (no input waits for an answer).
run_as_user() {  # LOG COMMAND
    chroot "$root" /usr/sbin/runuser -l "$user" -c "cd ~/qxf && $2" </dev/null 2>&1 | tee "$work/$1"
}

commands_start=$SECONDS
step "first command: $user\$ ${commands[0]}"
run_as_user first.log "${commands[0]}" || fail "the first command failed"
[ -z "$(tail -c 1 "$work/first.log")" ] || fail "the first command's output does not end with a newline"
grep -q '^%!qxf [0-9]* samples/sample\.pfb$' "$work/first.log" ||
    fail "the first command printed no record of samples/sample.pfb"
# Building the programs must not pull in a test tool: then a build could
# come to need one unnoticed.
all_tests=$(in_root sh "/home/$user/qxf/.ci/packages" tests)
missing_tests=$(in_root sh "/home/$user/qxf/.ci/packages" --missing tests)
[ "$all_tests" = "$missing_tests" ] ||
    fail "the first command installed test packages:" \
         $(comm -23 <(printf '%s\n' "$all_tests" | sort) <(printf '%s\n' "$missing_tests" | sort))
first_done=$SECONDS

step "second command: $user\$ ${commands[1]}"
run_as_user second.log "${commands[1]}" || fail "the second command failed"
# ctest marks skipped tests "Skipped" or "Not Run" and lists the tests that
# did not run again at the end; a test that needs a package the command did
# not install shows up as one of them. The full-disk tests and the
# append-only folder test are the exceptions: they make a tmpfs, which an
# ordinary user in a chroot may not, nor make the user namespace that would
# let it, or set a file flag that only root may. .ci/run runs them as root
# under the sanitizers and fails if they skip there.
if grep -E 'Not Run|\*\*\*Skipped|^[[:space:]]+[0-9]+ - ' "$work/second.log" |
        grep -vE '(#[0-9]+: | - )(FullDisk\.[A-Za-z0-9_]+|Limits\.AppendOnlyFolder) (\.*\*\*\*Skipped|\(Skipped\)$)'; then
    fail "tests were skipped or not run: a package is missing from .ci/packages.list"
fi
grep -q '^100% tests passed, 0 tests failed out of [1-9]' "$work/second.log" ||
    fail "the suite did not pass"

step "passed: first command $((first_done - commands_start))s, second $((SECONDS - first_done))s"
