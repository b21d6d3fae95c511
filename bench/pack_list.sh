#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# pack_list.sh BUILD_DIR — qxfpack --files-from against tar -cf of the same
# sorted list, cat writing the finished stream, and the shell loop of one
# qxfpack per font, into tmpfs, on one core and on more.
#
#   bench/pack_list.sh build-bench
#   QXF_LIST_TREES=small QXF_LIST_COUNTS="1 8" bench/pack_list.sh build-bench
#
# Two trees, each packed from its root by the list `find . -name '*.pfb'
# -type f | sort`, as the README packs a tree:
#   small  the distinct PFB fonts of fonts-urw-base35, lmodern and tex-gyre,
#          copied under their base names into one folder
#   large  TeX Live's fonts/type1 (the bench-large packages of
#          .ci/packages.list), where installed
#
# Environment:
#   QXF_LIST_TREES   trees to run (default "small large")
#   QXF_LIST_COUNTS  core counts (default "1 8 all"): the first N cores this
#                    script may run on, by taskset -c
#   QXF_LIST_RUNS    runs per command (default 10 for small, 5 for large)
#   QXF_LIST_LOOP    0: leave out the shell loop (the slowest by far)
#   QXF_LIST_TMPFS   where the outputs go (default /dev/shm)
#
# Every command runs in the same hyperfine invocation, each writing a file of
# its own in the tmpfs folder, which is emptied before every run (--prepare,
# outside the timing). The fonts are read once before, so all come from the
# page cache. Figures are medians of wall time and hyperfine's mean of CPU
# time (user + system, all threads).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)
pack=$build/qxfpack
trees=${QXF_LIST_TREES:-small large}
counts=${QXF_LIST_COUNTS:-1 8 all}
python=/usr/bin/python3
[ -x "$pack" ] || { echo "pack_list.sh: $pack not built (bench/run.sh builds it)" >&2; exit 1; }

work=$(mktemp -d /var/tmp/qxf-lists-XXXXXX)
out=$(mktemp -d "${QXF_LIST_TMPFS:-/dev/shm}/qxf-lists-XXXXXX")
trap 'rm -rf "$work" "$out"' EXIT
mkdir "$work/json"

cpus=()
for part in $(taskset -pc $$ | sed 's/.*: *//' | tr ',' ' '); do
    if [[ $part == *-* ]]; then cpus+=($(seq "${part%-*}" "${part#*-}")); else cpus+=("$part"); fi
done

root_of()  # TREE — the folder the tree is packed from, or nothing
{
    case $1 in
    small)
        local dir=$work/small
        if [ ! -d "$dir" ]; then
            mkdir "$dir"
            dpkg -L fonts-urw-base35 lmodern tex-gyre 2>/dev/null | grep -i '\.pfb$' |
                xargs -r readlink -f | sort -u | xargs -r cp -t "$dir"
        fi
        [ -n "$(ls "$dir")" ] && echo "$dir"
        ;;
    large)
        local dir=/usr/share/texlive/texmf-dist/fonts/type1
        [ -d "$dir" ] && echo "$dir"
        ;;
    esac
    return 0
}

for tree in $trees; do
    root=$(root_of "$tree")
    if [ -z "$root" ]; then
        echo "pack_list.sh: skipping $tree: its fonts are not installed"
        continue
    fi
    list=$work/$tree.list
    (cd "$root" && find . -name '*.pfb' -type f | sort) >"$list"
    # The finished stream, for cat; reading it all also fills the page cache.
    (cd "$root" && "$pack" --files-from "$list" >"$work/$tree.qxf" 2>"$work/$tree.refused") ||
        true
    cat $(cd "$root" && sed "s|^\\.|$root|" "$list") >/dev/null
    echo "pack_list.sh: $tree: $(wc -l <"$list") fonts, $(du -sb "$root" | cut -f1) bytes in" \
         "the tree, $(stat -c %s "$work/$tree.qxf") bytes as a stream" \
         "$(tail -n 1 "$work/$tree.refused" | sed 's/^qxfpack: /(/; s/$/)/; s/^()$//')"
    runs=${QXF_LIST_RUNS:-$([ "$tree" = large ] && echo 5 || echo 10)}
    for c in $counts; do
        n=$c
        [ "$n" = all ] && n=${#cpus[@]}
        if [ "$n" -gt "${#cpus[@]}" ]; then
            echo "pack_list.sh: skipping $c cores: this script may use ${#cpus[@]}"
            continue
        fi
        cores=$(IFS=,; echo "${cpus[*]:0:$n}")
        ts="taskset -c $cores"
        args=(-n tar "cd $root && $ts tar -cf $out/tar -T $list"
              -n qxfpack "cd $root && $ts $pack --files-from $list >$out/qxf 2>/dev/null"
              -n cat "$ts cat $work/$tree.qxf >$out/cat")
        if [ "${QXF_LIST_LOOP:-1}" != 0 ]; then
            args+=(-n loop "cd $root && $ts sh -c 'while read -r f; do $pack \"\$f\"; done' \
                   <$list >$out/loop 2>/dev/null")
        fi
        hyperfine -i --style none -w 1 -r "$runs" --prepare "find $out -mindepth 1 -delete" \
            --export-json "$work/json/$tree.$c.json" "${args[@]}" >/dev/null
        # The timed command's stream, made once more, or the timing is void.
        (cd "$root" && $ts "$pack" --files-from "$list" >"$out/check" 2>/dev/null) || true
        cmp -s "$out/check" "$work/$tree.qxf" ||
            { echo "pack_list.sh: $tree on $c cores wrote another stream" >&2; exit 1; }
    done
done

"$python" - "$work/json" <<'PY'
import glob, json, os, statistics, sys
print("\nqxfpack --files-from LIST against tar -cf of the same list, cat of the finished stream"
      " and the shell loop, into tmpfs (medians; ratios to tar and to cat)")
print(f"{'tree':6s} {'cores':>5s} {'tar ms':>8s} {'cat ms':>8s} {'qxfpack ms':>10s} {'/tar':>5s}"
      f" {'/cat':>5s} {'loop ms':>8s} {'/tar':>5s} {'tar CPU':>8s} {'qxf CPU':>8s} {'/tar':>5s}")
rows = []
for path in glob.glob(sys.argv[1] + "/*.json"):
    tree, cores = os.path.basename(path).split(".")[:2]
    res = {r["command"]: r for r in json.load(open(path))["results"]}
    rows.append((tree, int(cores) if cores.isdigit() else 999, cores, res))
for tree, _, cores, res in sorted(rows, key=lambda r: (r[0] != "small", r[1])):
    med = lambda name: statistics.median(res[name]["times"]) * 1e3
    cpu = lambda name: (res[name]["user"] + res[name]["system"]) * 1e3
    t, c, q = med("tar"), med("cat"), med("qxfpack")
    loop = f"{med('loop'):8.0f} {med('loop') / t:5.2f}" if "loop" in res else f"{'':8s} {'':5s}"
    print(f"{tree:6s} {cores:>5s} {t:8.1f} {c:8.1f} {q:10.1f} {q / t:5.2f} {q / c:5.2f} {loop}"
          f" {cpu('tar'):8.1f} {cpu('qxfpack'):8.1f} {cpu('qxfpack') / cpu('tar'):5.2f}")
PY
