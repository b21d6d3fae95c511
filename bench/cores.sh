#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# cores.sh BUILD_DIR — whole runs of qxfunpack against tar -xf on the same
# fonts and against the floor (bench/floor.cpp: the same files with the same
# system calls and no cipher work), by the number of cores the run may use,
# into tmpfs and onto disk, in wall time and in CPU time.
#
#   bench/cores.sh build-bench
#   QXF_CORES_STREAMS=small QXF_CORES_ROUNDS=5 bench/cores.sh build-bench
#
# Two streams, each also as a tar of the same files under the same names:
# and the floor's image of each (floor --image), which floor_check.sh shows
# to give the files qxfunpack writes before anything is timed:
#   small  the distinct PFB fonts of fonts-urw-base35, lmodern and tex-gyre,
#          under their base names in one folder
#   large  every distinct PFB (first byte 128) of the packages in the
#          [bench] and [bench-large] sections of .ci/packages.list (or
#          QXF_CORES_LARGE_PACKAGES)
#          that are installed and that qxfpack packs with status 0, under
#          the names NNNN/BASENAME: one folder per source folder, so both
#          tools make folders as they go, and the names stay short (a
#          record's name holds 79 bytes at most)
#
# Environment:
#   QXF_CORES_STREAMS  streams to run (default "small large")
#   QXF_CORES_DESTS    destinations (default "tmpfs disk"): tmpfs is a fresh
#                      folder under QXF_CORES_TMPFS (default /dev/shm), disk
#                      one under QXF_CORES_DISK (default /var/tmp)
#   QXF_CORES_COUNTS   core counts (default "1 2 4 8 all"); the first N of the
#                      cores this script may run on, by taskset -c
#   QXF_CORES_ROUNDS   rounds, alternated over every stream, destination and
#                      core count (default 3)
#   QXF_CORES_RUNS     runs per command and round (default 10 for small, 3
#                      for large; QXF_CORES_RUNS_SMALL, _LARGE set one)
#   QXF_BEFORE_BIN     a directory holding an older qxfunpack, timed as
#                      "before" in the same invocations
#   QXF_CORES_TRACE    1: afterwards, the share of qxfunpack's wall time spent
#                      in the system calls of its commit chain, by bpftrace
#                      (QXF_CORES_TRACE_RUNS runs per case, default 5)
#   QXF_CORES_KEEP     a folder to keep the streams in between invocations
#                      (they are made again when missing)
#
# Every command of a case runs in one hyperfine invocation, its destination
# emptied before every run (--prepare, outside the timing). On disk the
# prepare step also runs sync -f on the destination's file system: neither
# tool calls fsync, so a run ends with its files in the page cache, and what
# is timed is that, from a file system with nothing dirty. Without it, data
# another process (or an earlier case) left dirty can cross the writeback
# threshold in the middle of any run, and the journal commit of the previous
# run's deletions lands in the next one. A run's own pages are dropped, not
# written, when the next prepare step deletes its files. Figures are medians over all runs of
# all rounds; CPU time (user + system, all threads) is hyperfine's mean per
# invocation, medians over the rounds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)
pack=$build/qxfpack
unpack=$build/qxfunpack
floor=$build/floor
streams=${QXF_CORES_STREAMS:-small large}
dests=${QXF_CORES_DESTS:-tmpfs disk}
counts=${QXF_CORES_COUNTS:-1 2 4 8 all}
rounds=${QXF_CORES_ROUNDS:-3}
runs_small=${QXF_CORES_RUNS_SMALL:-${QXF_CORES_RUNS:-10}}
runs_large=${QXF_CORES_RUNS_LARGE:-${QXF_CORES_RUNS:-3}}
python=/usr/bin/python3

for p in "$pack" "$unpack" "$floor"; do
    [ -x "$p" ] || { echo "cores.sh: $p not built (bench/run.sh builds it)" >&2; exit 1; }
done
before=
if [ -n "${QXF_BEFORE_BIN:-}" ]; then
    before=$(cd "$QXF_BEFORE_BIN" && pwd)/qxfunpack
    [ -x "$before" ] || { echo "cores.sh: no $before" >&2; exit 1; }
fi

work=$(mktemp -d "${QXF_CORES_DISK:-/var/tmp}/qxf-cores-XXXXXX")
declare -A dest_dir
dest_dir[tmpfs]=$(mktemp -d "${QXF_CORES_TMPFS:-/dev/shm}/qxf-cores-XXXXXX")
dest_dir[disk]=$work/out
mkdir "$work/out" "$work/json"
trap 'rm -rf "$work" "${dest_dir[tmpfs]}"' EXIT
if [ "$(stat -f -c %T "${dest_dir[disk]}")" = tmpfs ]; then
    echo "cores.sh: warning: ${dest_dir[disk]} is on tmpfs, not disk" >&2
fi
streams_dir=${QXF_CORES_KEEP:-$work/streams}
mkdir -p "$streams_dir"

is_pfb()  # FILE
{
    [ -f "$1" ] && [ "$(head -c1 "$1" | od -An -tu1 | tr -d ' ')" = 128 ]
}

# make_stream NAME — NAME.qxf and NAME.tar in $streams_dir from the lines
# "record-name<TAB>source" of NAME.list, packed in a tree of links so that
# qxfpack and tar see the record names as paths.
make_stream()
{
    local name=$1 tree=$work/tree-$1
    rm -rf "$tree" && mkdir "$tree"
    local record source refused=0
    : >"$streams_dir/$name.names"
    : >"$streams_dir/$name.qxf.part"
    while IFS=$'\t' read -r record source; do
        mkdir -p "$tree/$(dirname "$record")"
        ln -s "$source" "$tree/$record"
        if (cd "$tree" && "$pack" "$record" >"$work/record" 2>/dev/null); then
            cat "$work/record" >>"$streams_dir/$name.qxf.part"
            echo "$record" >>"$streams_dir/$name.names"
        else
            refused=$((refused + 1))
        fi
    done <"$work/$name.list"
    mv "$streams_dir/$name.qxf.part" "$streams_dir/$name.qxf"
    tar -C "$tree" -chf "$streams_dir/$name.tar" -T "$streams_dir/$name.names"
    [ "$refused" = 0 ] || echo "cores.sh: $name: $refused fonts left out, qxfpack refused them"
}

small_packages="fonts-urw-base35 lmodern tex-gyre"
installed()  # PACKAGE... — those installed
{
    dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$@" 2>/dev/null | sed -n 's/^ii *//p'
}
distinct_pfb()  # PACKAGE... — every distinct PFB they hold, by real path
{
    [ $# -gt 0 ] || return 0
    dpkg -L "$@" | grep -i '\.pfb$' | while IFS= read -r f; do
        f=$(readlink -f "$f") && is_pfb "$f" && echo "$f"
    done | sort -u
}

# list_fonts STREAM — the lines "record-name<TAB>source" of STREAM.list.
list_fonts()
{
    case $1 in
    small)
        distinct_pfb $(installed $small_packages) | awk -F/ '{ print $NF "\t" $0 }' \
            >"$work/small.list"
        if [ "$(cut -f1 "$work/small.list" | sort | uniq -d | wc -l)" != 0 ]; then
            # Two fonts share a base name: number them all instead.
            awk -F'\t' '{ printf "f%04d.pfb\t%s\n", NR, $2 }' "$work/small.list" >"$work/list"
            mv "$work/list" "$work/small.list"
        fi
        ;;
    large)
        # One folder per source folder, numbered in order of the paths.
        distinct_pfb $(installed ${QXF_CORES_LARGE_PACKAGES:-$("$here/../.ci/packages" bench bench-large)}) |
            awk '{
            dir = $0; sub("/[^/]*$", "", dir); base = substr($0, length(dir) + 2)
            if (!(dir in number)) number[dir] = length(number)
            printf "%04d/%s\t%s\n", number[dir], base, $0 }' >"$work/large.list"
        ;;
    esac
}

for stream in $streams; do
    case $stream in
    small | large) ;;
    *) echo "cores.sh: no stream \"$stream\" (small, large)" >&2; exit 2 ;;
    esac
    if ! [ -s "$streams_dir/$stream.qxf" ] || ! [ -s "$streams_dir/$stream.tar" ] ||
       ! [ -s "$streams_dir/$stream.names" ]; then
        list_fonts "$stream"
        make_stream "$stream"
    fi
    if ! [ -s "$streams_dir/$stream.image" ] ||
       [ "$streams_dir/$stream.qxf" -nt "$streams_dir/$stream.image" ]; then
        "$floor" --image "$streams_dir/$stream.qxf" "$streams_dir/$stream.image"
    fi
    "$here/floor_check.sh" "$build" "$streams_dir/$stream.qxf" "$streams_dir/$stream.image"
    echo "cores.sh: $stream: $(wc -l <"$streams_dir/$stream.names") fonts," \
         "$(stat -L -c %s "$streams_dir/$stream.qxf") bytes as a stream," \
         "$(stat -L -c %s "$streams_dir/$stream.tar") bytes as tar"
done
if [ -n "${QXF_CORES_KEEP:-}" ]; then
    echo "cores.sh: streams kept in $streams_dir (delete them after changing the fonts)"
fi

# The cores this script may run on, and the first N of them per count.
cpus=()
for part in $(taskset -pc $$ | sed 's/.*: *//' | tr ',' ' '); do
    if [[ $part == *-* ]]; then
        cpus+=($(seq "${part%-*}" "${part#*-}"))
    else
        cpus+=("$part")
    fi
done
core_list()  # COUNT — the first COUNT cores, as "0,1,2", or nothing
{
    local n=$1
    [ "$n" = all ] && n=${#cpus[@]}
    [ "$n" -le "${#cpus[@]}" ] || return 0
    local IFS=,
    echo "${cpus[*]:0:$n}"
}
cases=()
for c in $counts; do
    if [ -n "$(core_list "$c")" ]; then
        cases+=("$c")
    else
        echo "cores.sh: skipping $c cores: this script may use ${#cpus[@]}"
    fi
done

prepare_for()  # DEST
{
    local dir=${dest_dir[$1]}
    if [ "$1" = disk ]; then
        echo "sh -c 'find $dir -mindepth 1 -delete && sync -f $dir'"
    else
        echo "find $dir -mindepth 1 -delete"
    fi
}

for round in $(seq 1 "$rounds"); do
    echo "cores.sh: round $round of $rounds"
    for stream in $streams; do
        runs=$runs_small
        [ "$stream" = large ] && runs=$runs_large
        for dest in $dests; do
            for c in "${cases[@]}"; do
                list=$(core_list "$c")
                args=(-n tar "taskset -c $list tar -xf $streams_dir/$stream.tar"
                      -n floor "taskset -c $list $floor $streams_dir/$stream.qxf $streams_dir/$stream.image"
                      -n qxfunpack "taskset -c $list $unpack $streams_dir/$stream.qxf")
                [ -n "$before" ] &&
                    args+=(-n before "taskset -c $list $before $streams_dir/$stream.qxf")
                (cd "${dest_dir[$dest]}" && hyperfine -N --style none -w 1 -r "$runs" \
                    --prepare "$(prepare_for "$dest")" \
                    --export-json "$work/json/$stream.$dest.$c.$round.json" \
                    "${args[@]}" >/dev/null 2>>"$work/hyperfine.log")
                # The last run left one file per record, or the timing is void.
                if [ "$(cd "${dest_dir[$dest]}" && find . -type f | wc -l)" != \
                     "$(wc -l <"$streams_dir/$stream.names")" ]; then
                    echo "cores.sh: $stream into $dest on $c cores left the wrong files" >&2
                    exit 1
                fi
            done
        done
    done
done

# The commit chain: with several threads, whichever finds the next record
# in stream order rebuilt creates, writes, links and closes its file (and
# makes its folders, and writes its line), one record after the other. The
# time qxfunpack's threads spend in those system calls, summed in the kernel
# by bpftrace, set against the wall time of the same run from its exec to its
# exit, is the serial share that no number of cores takes away. It leaves
# out the user-space steps between those calls and the hand-over between
# committing threads, so it is a little short of the whole chain; the probes
# cost about as much as they leave out (compare the traced and untraced
# times). perf trace would do, but hands every call to user space and on
# this kind of machine adds about 20 us to each, half again on a run of
# small files.
trace_rows=()
if [ "${QXF_CORES_TRACE:-0}" != 0 ]; then
    command -v bpftrace >/dev/null ||
        { echo "cores.sh: QXF_CORES_TRACE needs bpftrace (apt-get install bpftrace)" >&2; exit 1; }
    calls="openat write writev linkat close mkdir rename renameat2 unlink"
    {
        echo 'tracepoint:sched:sched_process_exec /pid == cpid && comm == "qxfunpack"/'
        echo '{ @start = nsecs; }'
        echo $calls | sed 's/\([a-z0-9]*\)/tracepoint:syscalls:sys_enter_\1/g; s/ /, /g'
        echo '/pid == cpid && comm == "qxfunpack" && @start/ { @at[tid] = nsecs; }'
        echo $calls | sed 's/\([a-z0-9]*\)/tracepoint:syscalls:sys_exit_\1/g; s/ /, /g'
        echo '/pid == cpid && @at[tid]/'
        echo '{ $d = nsecs - @at[tid]; @chain_ns = sum($d); @calls = count();'
        echo '  @by[probe] = sum($d); delete(@at[tid]); }'
        echo 'tracepoint:sched:sched_process_exit /pid == cpid && tid == cpid/'
        echo '{ @wall_ns = nsecs - @start; }'
        echo 'END { clear(@at); delete(@start); }'
    } >"$work/chain.bt"
    trace_runs=${QXF_CORES_TRACE_RUNS:-5}
    for stream in $streams; do
        for dest in $dests; do
            for c in "${cases[@]}"; do
                list=$(core_list "$c")
                dir=${dest_dir[$dest]}
                for i in $(seq 1 "$trace_runs"); do
                    find "$dir" -mindepth 1 -delete
                    if [ "$dest" = disk ]; then sync -f "$dir"; fi
                    out=$work/trace.$stream.$dest.$c.$i
                    # bpftrace starts the command once its probes are in place.
                    (cd "$dir" && bpftrace -o "$out" "$work/chain.bt" -c \
                        "$(command -v taskset) -c $list $unpack $streams_dir/$stream.qxf" \
                        >/dev/null 2>>"$work/bpftrace.log")
                    trace_rows+=("$stream $dest $c $out")
                done
                # The same run untraced, to show what tracing costs.
                (cd "$dir" && hyperfine -N --style none -w 1 -r "$trace_runs" \
                    --prepare "$(prepare_for "$dest")" \
                    --export-json "$work/json/untraced.$stream.$dest.$c.json" \
                    -n qxfunpack "taskset -c $list $unpack $streams_dir/$stream.qxf" \
                    >/dev/null 2>>"$work/hyperfine.log")
            done
        done
    done
fi

"$python" - "$work/json" "$streams" "$dests" "${cases[*]}" "${trace_rows[@]}" <<'EOF'
import glob, json, os, re, statistics, sys
from collections import defaultdict

folder, streams, dests, cases = sys.argv[1], *(a.split() for a in sys.argv[2:5])
trace_rows = sys.argv[5:]
wall = defaultdict(list)   # (stream, dest, cores, command) -> run times, s
rounds = defaultdict(dict)  # the same -> {round: median run time, s}
cpu = defaultdict(list)    # the same -> mean user + system per invocation, s
untraced = {}
for path in glob.glob(folder + '/*.json'):
    parts = os.path.basename(path).split('.')
    for r in json.load(open(path))['results']:
        if parts[0] == 'untraced':
            untraced[(*parts[1:4], r['command'])] = statistics.median(r['times'])
            continue
        key = (*parts[:3], r['command'])
        wall[key].extend(r['times'])
        rounds[key][parts[3]] = statistics.median(r['times'])
        cpu[key].append(r['user'] + r['system'])

med = lambda xs: statistics.median(xs)
have_before = any(k[3] == 'before' for k in wall)
tools = ['qxfunpack'] + (['before'] if have_before else [])
head = f"{'stream':6s} {'dest':5s} {'cores':>5s} {'tar ms':>8s} {'floor ms':>8s}"
head += ''.join(f" {t[:6] + ' ms':>9s} {'/floor':>6s} {'/tar':>5s}" for t in tools)
head += f" {'floor/tar':>9s} {'rounds /floor':>13s} {'CPU ms: tar':>11s} {'floor':>7s}"
head += ''.join(f" {t[:6]:>7s} {'/tar':>5s} {'/floor':>6s}" for t in tools)
print('\nqxfunpack STREAM.qxf against tar -xf STREAM.tar and the floor (medians, same'
      ' invocations;\n/floor and /tar: the column before over the floor and over tar;'
      ' CPU: user + system of all threads;\nrounds /floor: qxfunpack / floor in the'
      ' rounds, lowest and highest)')
print(head)
for s in streams:
    for d in dests:
        for c in cases:
            k = lambda cmd: (s, d, c, cmd)
            if k('tar') not in wall:
                continue
            t, f = med(wall[k('tar')]), med(wall[k('floor')])
            line = f'{s:6s} {d:5s} {c:>5s} {t * 1e3:8.1f} {f * 1e3:8.1f}'
            for tool in tools:
                q = med(wall[k(tool)])
                line += f' {q * 1e3:9.1f} {q / f:6.2f} {q / t:5.2f}'
            tc, fc = med(cpu[k('tar')]), med(cpu[k('floor')])
            # How noisy: qxfunpack / floor in each round, lowest to highest.
            each = [rounds[k('qxfunpack')][n] / rounds[k('floor')][n] for n in rounds[k('floor')]]
            line += f' {f / t:9.2f} {min(each):6.2f}-{max(each):<6.2f} {tc * 1e3:11.1f} {fc * 1e3:7.1f}'
            for tool in tools:
                qc = med(cpu[k(tool)])
                line += f' {qc * 1e3:7.1f} {qc / tc:5.2f} {qc / fc:6.2f}'
            print(line)

if trace_rows:
    # bpftrace's maps at exit: "@name: value" and "@by[probe]: value".
    figures = defaultdict(lambda: defaultdict(list))
    names = []
    for row in trace_rows:
        s, d, c, out = row.split()
        text = open(out).read()
        m = dict(re.findall(r'^@(\w+): (\d+)$', text, re.M))
        if 'wall_ns' not in m or 'chain_ns' not in m:
            print(f'cores.sh: no figures in {out}', file=sys.stderr)
            continue
        f = figures[s, d, c]
        f['wall'].append(int(m['wall_ns']) / 1e6)
        f['chain'].append(int(m['chain_ns']) / 1e6)
        f['share'].append(int(m['chain_ns']) / int(m['wall_ns']))
        f['calls'].append(int(m['calls']))
        for call, ns in re.findall(r'^@by\[tracepoint:syscalls:sys_exit_(\w+)\]: (\d+)$',
                                   text, re.M):
            f[call].append(int(ns) / 1e6)
            if call not in names:
                names.append(call)
    names.sort(key=lambda n: -sum(med(f[n]) for f in figures.values() if n in f))
    print('\ncommit chain: time in its system calls, summed over threads by bpftrace,'
          ' / wall time of the same run (exec to exit);\nuntraced: the same run without'
          ' bpftrace; then the chain by call, ms (medians)')
    print(f"{'stream':6s} {'dest':5s} {'cores':>5s} {'calls':>7s} {'chain ms':>9s}"
          f" {'traced ms':>9s} {'share':>6s} {'untraced ms':>11s} "
          + ' '.join(f'{n:>7s}' for n in names))
    for (s, d, c), f in figures.items():
        u = untraced.get((s, d, c, 'qxfunpack'))
        print(f'{s:6s} {d:5s} {c:>5s} {med(f["calls"]):7.0f} {med(f["chain"]):9.1f}'
              f' {med(f["wall"]):9.1f} {med(f["share"]):6.2f}'
              f' {u * 1e3 if u else float("nan"):11.1f} '
              + ' '.join(f'{med(f[n]) if n in f else 0:7.1f}' for n in names))
EOF
