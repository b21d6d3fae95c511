#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# floor_check.sh BUILD_DIR [STREAM IMAGE] — the floor writes what qxfunpack
# writes: the same names, folders and bytes, and the same standard error,
# each run on one core and on several, into an empty folder.
#
#   bench/floor_check.sh build-bench
#   bench/floor_check.sh build-bench large.qxf large.image
#
# Without a stream it makes one: the sample font under names in folders
# nested and side by side, a name with a space and one with a control byte,
# the test fonts that are installed (tex-gyre's close a conditional save,
# which gives their files a longer trailer), and enough copies of the sample
# that more records are in flight than the floor holds at once. With a
# stream and no image there, it makes the image first.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)
pack=$build/qxfpack
unpack=$build/qxfunpack
floor=$build/floor
for p in "$pack" "$unpack" "$floor"; do
    [ -x "$p" ] || { echo "floor_check.sh: $p not built" >&2; exit 1; }
done

# tmpfs where there is one: the floor needs unnamed files (O_TMPFILE),
# which not every file system under /tmp has.
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/qxf-floor-check-XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ $# -ge 2 ]; then
    stream=$(realpath "$2")
    image=$(realpath -m "$3")
else
    stream=$work/check.qxf
    image=$work/check.image
    tree=$work/tree
    mkdir -p "$tree"
    add()  # NAME SOURCE
    {
        mkdir -p "$tree/$(dirname "$1")"
        cp "$2" "$tree/$1"
        (cd "$tree" && "$pack" "$1") >>"$stream"
    }
    sample=$here/../samples/sample.pfb
    add sample.pfb "$sample"
    add a/sample.pfb "$sample"
    add a/b/c/deep.pfb "$sample"
    add a/b/side.pfb "$sample"
    add "d e/space name.pfb" "$sample"
    add "$(printf 'ctl\001.pfb')" "$sample"
    n=0
    for f in $(dpkg -L tex-gyre lmodern fonts-urw-base35 2>/dev/null | grep -i '\.pfb$' |
               xargs -r readlink -e | sort -u | awk 'NR % 8 == 1'); do
        n=$((n + 1))
        add "fonts/$(basename "$(dirname "$f")")/$(basename "$f")" "$f"
    done
    [ "$n" -gt 0 ] || echo "floor_check.sh: no test fonts installed, the sample alone"
    for i in $(seq 1 300); do
        add "many/$((i % 17))/s$i.pfb" "$sample"
    done
fi
[ -s "$image" ] || "$floor" --image "$stream" "$image"

# The first core this script may use, and all of them.
cpus=$(taskset -pc $$ | sed 's/.*: *//')
first=${cpus%%[,-]*}
status=0
for cores in "$first" "$cpus"; do
    for tool in qxfunpack floor; do
        rm -rf "$work/$tool" && mkdir "$work/$tool"
        if [ "$tool" = floor ]; then
            command=("$floor" "$stream" "$image")
        else
            command=("$unpack" "$stream")
        fi
        if ! (cd "$work/$tool" && taskset -c "$cores" "${command[@]}" 2>"$work/$tool.stderr"); then
            echo "floor_check.sh: cores $cores: $tool failed:" >&2
            tail -3 "$work/$tool.stderr" >&2
            exit 1
        fi
        (cd "$work/$tool" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort) \
            >"$work/$tool.tree"
    done
    for what in tree stderr; do
        if ! cmp -s "$work/qxfunpack.$what" "$work/floor.$what"; then
            echo "floor_check.sh: cores $cores: the floor's $what differs from qxfunpack's:" >&2
            diff "$work/qxfunpack.$what" "$work/floor.$what" | head -20 >&2
            status=1
        fi
    done
    if ! diff -r "$work/qxfunpack" "$work/floor" >&2; then
        echo "floor_check.sh: cores $cores: the floor's files differ from qxfunpack's" >&2
        status=1
    fi
done
[ "$status" = 0 ] && echo "floor_check.sh: the floor writes what qxfunpack writes" \
    "($(wc -l <"$work/floor.tree") files and folders; cores $first and $cpus)"
exit "$status"
