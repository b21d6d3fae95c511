#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# compare.sh BUILD_DIR — whole-process timings of qxfpack and qxfunpack next
# to cat, cp, tar and t1utils, all in one run, with the ratios the targets
# are stated in.
#
#   bench/compare.sh build-bench
#
# Environment:
#   QXF_BENCH_FONT    the single font (default lmr10.pfb of lmodern)
#   QXF_BENCH_ROUNDS  hyperfine rounds per job, alternated (default 3)
#   QXF_BENCH_RUNS    runs per command and round for the one-font jobs
#                     (default 300; the all-font jobs take a thirtieth)
#   QXF_BEFORE_BIN    a directory with qxfpack and qxfunpack to show as
#                     "before" in every job
#   QXF_DYNAMIC_BIN   a directory with dynamically linked programs, to show
#                     what the static link saves at start-up
#   QXF_BENCH_XZ      set to 0 to skip the jobs through xz (a minute each)
#
# Every command of a job runs in the same hyperfine invocation, and the jobs
# are repeated in rounds, so drift of the machine hits all of them alike;
# figures are medians over all runs of all rounds. The unpacking jobs, peers
# included, write into a directory emptied before every run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)
pack=$build/qxfpack
unpack=$build/qxfunpack
font=${QXF_BENCH_FONT:-/usr/share/texmf/fonts/type1/public/lm/lmr10.pfb}
rounds=${QXF_BENCH_ROUNDS:-3}
runs=${QXF_BENCH_RUNS:-300}
python=/usr/bin/python3

for p in "$pack" "$unpack"; do
    [ -x "$p" ] || { echo "compare.sh: $p not built (bench/run.sh builds it)" >&2; exit 1; }
done

# What the benchmarks need from Debian's archive, as the project lists it.
missing=$("$here/../.ci/packages" --missing bench)
if [ -n "$missing" ]; then
    sudo=
    [ "$(id -u)" = 0 ] || sudo=sudo
    echo "compare.sh: installing" $missing
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qxf-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/distinct" "$work/out" "$work/json"

# The test fonts: every PFB (first byte 128) of the three packages, copied
# under short names so that the records name files in the scratch directory.
i=0
while IFS= read -r f; do
    if [ -f "$f" ] && [ "$(head -c1 "$f" | od -An -tu1 | tr -d ' ')" = 128 ]; then
        name=$(printf 'f%04d.pfb' "$i")
        cp "$f" "$work/in/$name"
        echo "$work/in/$name" >>"$work/fonts.list"
        i=$((i + 1))
    fi
done < <(dpkg -L fonts-urw-base35 lmodern tex-gyre | grep -i '\.pfb$' | sort -u)
count=$i

# The same fonts without the paths that link to one another: a user's
# collection, as the README packs it.
dpkg -L fonts-urw-base35 lmodern tex-gyre | grep -i '\.pfb$' | xargs readlink -f | sort -u |
    xargs cp -t "$work/distinct"
distinct=$(ls "$work/distinct" | wc -l)

(
    cd "$work/in"
    for f in f*.pfb; do
        "$pack" "$f" >>"$work/all.qxf"
        t1disasm "$f" "${f%.pfb}.txt"
        echo "$work/in/${f%.pfb}.txt ${f}" >>"$work/t1asm.pairs"
    done
    tar -cf "$work/all.tar" f*.pfb
)
(
    cd "$work/distinct"
    for f in *.pfb; do "$pack" "$f"; done >"$work/distinct.qxf"
    tar -cf "$work/distinct.tar" *.pfb
    if [ "${QXF_BENCH_XZ:-1}" != 0 ]; then
        xz -9 -k "$work/distinct.qxf"
        xz -9 -k "$work/distinct.tar"
    fi
)
cp "$font" "$work/one.pfb"
(cd "$work" && "$pack" one.pfb >one.qxf && t1disasm one.pfb one.txt)

largest_font=$(stat -c %s "$work"/in/*.pfb | sort -n | tail -1)
echo "compare.sh: $count fonts, $(stat -c %s "$work/all.tar") bytes as tar," \
     "$(stat -c %s "$work/all.qxf") bytes as one stream of records;" \
     "$distinct distinct fonts, $(stat -c %s "$work/distinct.tar") bytes as tar," \
     "$(stat -c %s "$work/distinct.qxf") bytes as a stream;" \
     "single font $(basename "$font"), $(stat -c %s "$font") bytes"

# job NAME RUNS CLEAN COMMAND... — one hyperfine invocation, run in
# $work/out; with CLEAN=clean the directory is emptied before every run, so
# each command writes fresh files. Each command is "label=command line".
job()
{
    local name=$1 n=$2 clean=$3
    shift 3
    local args=()
    [ "$clean" = clean ] && args+=(--prepare "find $work/out -mindepth 1 -delete")
    for c in "$@"; do
        args+=(-n "${c%%=*}" "${c#*=}")
    done
    (cd "$work/out" && hyperfine -N --style none -w 3 -r "$n" \
        --export-json "$work/json/$name.$round.json" "${args[@]}" >/dev/null 2>>"$work/hyperfine.log")
}

# One core: the first of those this process may run on.
core=$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')
before_pack=() before_unpack=() before_pack_all=() before_unpack_all=()
before_distinct=() before_restore=()
if [ -n "${QXF_BEFORE_BIN:-}" ]; then
    b=$(cd "$QXF_BEFORE_BIN" && pwd)
    before_pack=("qxfpack before=$b/qxfpack $work/one.pfb")
    before_unpack=("qxfunpack before=$b/qxfunpack $work/one.qxf")
    before_pack_all=("qxfpack before=xargs -a $work/fonts.list -n 1 $b/qxfpack")
    before_unpack_all=("qxfunpack before=$b/qxfunpack $work/all.qxf"
                       "qxfunpack before, 1 core=taskset -c $core $b/qxfunpack $work/all.qxf")
    before_distinct=("qxfunpack before=$b/qxfunpack $work/distinct.qxf"
                     "qxfunpack before, 1 core=taskset -c $core $b/qxfunpack $work/distinct.qxf")
    before_restore=("qxfunpack before=bash -c 'xz -dc $work/distinct.qxf.xz | $b/qxfunpack'")
fi
dynamic_pack=() dynamic_unpack=()
if [ -n "${QXF_DYNAMIC_BIN:-}" ]; then
    d=$(cd "$QXF_DYNAMIC_BIN" && pwd)
    dynamic_pack=("qxfpack dynamic=$d/qxfpack $work/one.pfb")
    dynamic_unpack=("qxfunpack dynamic=$d/qxfunpack $work/one.qxf")
fi

few=$(( runs / 30 > 5 ? runs / 30 : 5 ))
for round in $(seq 1 "$rounds"); do
    echo "compare.sh: round $round of $rounds"
    job pack_one "$runs" keep \
        "cat=cat $work/one.pfb" \
        "qxfpack=$pack $work/one.pfb" \
        "${before_pack[@]}" "${dynamic_pack[@]}" \
        "t1disasm=t1disasm $work/one.pfb"
    job unpack_one "$runs" clean \
        "cp=cp $work/one.pfb copy.pfb" \
        "qxfunpack=$unpack $work/one.qxf" \
        "${before_unpack[@]}" "${dynamic_unpack[@]}" \
        "t1asm=t1asm -b $work/one.txt copy.pfb"
    job pack_all "$few" keep \
        "cat=xargs -a $work/fonts.list -n 1 cat" \
        "qxfpack=xargs -a $work/fonts.list -n 1 $pack" \
        "${before_pack_all[@]}" \
        "t1disasm=xargs -a $work/fonts.list -n 1 t1disasm"
    job unpack_all "$few" clean \
        "tar=tar -xf $work/all.tar" \
        "qxfunpack=$unpack $work/all.qxf" \
        "qxfunpack, 1 core=taskset -c $core $unpack $work/all.qxf" \
        "tar, 1 core=taskset -c $core tar -xf $work/all.tar" \
        "${before_unpack_all[@]}" \
        "t1asm=xargs -a $work/t1asm.pairs -n 2 t1asm -b"
    job unpack_distinct "$((few * 3))" clean \
        "tar=tar -xf $work/distinct.tar" \
        "qxfunpack=$unpack $work/distinct.qxf" \
        "qxfunpack, 1 core=taskset -c $core $unpack $work/distinct.qxf" \
        "tar, 1 core=taskset -c $core tar -xf $work/distinct.tar" \
        "qxfunpack --list=$unpack --list $work/distinct.qxf" \
        "qxfunpack --list, 1 core=taskset -c $core $unpack --list $work/distinct.qxf" \
        "${before_distinct[@]}"
    if [ "${QXF_BENCH_XZ:-1}" != 0 ]; then
        job restore_xz "$few" clean \
            "tar=tar -xJf $work/distinct.tar.xz" \
            "qxfunpack=bash -c 'xz -dc $work/distinct.qxf.xz | $unpack'" \
            "${before_restore[@]}"
    fi
done

# Packing a folder into xz, as the README does it: a few runs, each is
# nearly all xz -9.
if [ "${QXF_BENCH_XZ:-1}" != 0 ]; then
    round=1
    (cd "$work/distinct" && hyperfine -N --style none -w 1 -r 3 \
        --export-json "$work/json/pack_xz.1.json" \
        -n tar "bash -c 'tar -cf - *.pfb | xz -9 >/dev/null'" \
        -n qxfpack "bash -c 'for f in *.pfb; do $pack \"\$f\"; done | xz -9 >/dev/null'" \
        >/dev/null 2>>"$work/hyperfine.log")
fi

# Peak resident memory against the targets: the input plus 2 MiB for the
# packer (on the largest font), the largest record plus 2 MiB for the
# unpacker (on the whole stream).
largest=$(stat -c "%s %n" "$work"/in/*.pfb | sort -n | tail -1 | cut -d" " -f2-)
pack_rss=$(/usr/bin/time -f %M "$pack" "$largest" 2>&1 >/dev/null | tail -1)
largest_record=$("$python" - "$work/all.qxf" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
pos, best = 0, 0
while pos < len(data):
    end = data.index(b'\n', pos)
    length = int(data[pos:end].split()[1])
    best = max(best, length)
    pos = end + 1 + length
print(best)
EOF
)
unpack_rss=$(cd "$work/out" && /usr/bin/time -f %M "$unpack" "$work/all.qxf" 2>&1 >/dev/null | tail -1)

"$python" - "$work/json" "$largest_font" "$pack_rss" "$largest_record" "$unpack_rss" <<'EOF'
import glob, json, statistics, sys
from collections import defaultdict

folder, largest_font, pack_rss, largest_record, unpack_rss = sys.argv[1:]
times = defaultdict(lambda: defaultdict(list))
for path in sorted(glob.glob(folder + '/*.json')):
    job = path.split('/')[-1].split('.')[0]
    for r in json.load(open(path))['results']:
        times[job][r['command']].extend(r['times'])

med = {job: {c: statistics.median(t) for c, t in cs.items()} for job, cs in times.items()}
titles = {
    'pack_one': ('qxfpack FONT, one process', 'cat'),
    'unpack_one': ('qxfunpack of one record', 'cp'),
    'pack_all': ('every test font, one process each', 'cat'),
    'unpack_all': ('one stream of every installed test font path', 'tar'),
    'unpack_distinct': ('one stream of the distinct test fonts', 'tar'),
    'restore_xz': ('restoring the distinct fonts from xz', 'tar'),
    'pack_xz': ('packing the distinct fonts into xz -9', 'tar'),
}
for job in titles:
    if job not in med:
        continue
    title, base = titles[job]
    print(f'\n{title}')
    for c, m in med[job].items():
        print(f'  {c:20s} {m * 1e3:10.3f} ms   x{m / med[job][base]:6.2f} of {base}')

def ratio(job, a, b):
    return med[job][a] / med[job][b]

MiB = 1 << 20
checks = [
    ('qxfpack FONT / cat FONT', ratio('pack_one', 'qxfpack', 'cat'), '<= 1.1'),
    ('qxfunpack REC / cp FONT', ratio('unpack_one', 'qxfunpack', 'cp'), '<= 1.2'),
    ('qxfunpack stream / tar -xf', ratio('unpack_all', 'qxfunpack', 'tar'), '<= 1.0'),
    ('distinct fonts: qxfunpack / tar -xf', ratio('unpack_distinct', 'qxfunpack', 'tar'), '<= 1.0'),
    ('distinct fonts: qxfunpack --list / tar -xf',
     ratio('unpack_distinct', 'qxfunpack --list', 'tar'), '<= 1.0'),
    ('1 core: qxfunpack --list / tar -xf',
     ratio('unpack_distinct', 'qxfunpack --list, 1 core', 'tar, 1 core'), '<= 1.0'),
    ('every font: qxfpack / cat', ratio('pack_all', 'qxfpack', 'cat'), ''),
    ('t1disasm / qxfpack, one font', ratio('pack_one', 't1disasm', 'qxfpack'), ''),
    ('t1asm / qxfunpack, one font', ratio('unpack_one', 't1asm', 'qxfunpack'), ''),
    ('t1disasm / qxfpack, every font', ratio('pack_all', 't1disasm', 'qxfpack'), ''),
    ('t1asm / qxfunpack, every font', ratio('unpack_all', 't1asm', 'qxfunpack'), ''),
]
if 'qxfunpack before, 1 core' in med['unpack_distinct']:
    checks.append(('1 core: qxfunpack / before', ratio('unpack_distinct', 'qxfunpack, 1 core',
                                                        'qxfunpack before, 1 core'), '<= 1.0'))
for job in ('restore_xz', 'pack_xz'):
    if job in med:
        checks.append((f'{job}: qxf / tar', ratio(job, 'qxfunpack' if job == 'restore_xz'
                                                  else 'qxfpack', 'tar'), ''))
print('\nratios (medians, this run)')
for name, value, target in checks:
    verdict = ''
    if target:
        verdict = 'met' if value <= float(target.split()[1]) else 'NOT met'
        verdict = f'target {target}: {verdict}'
    print(f'  {name:34s} {value:6.2f}   {verdict}')

# The unpacker holds up to an 8 MiB window of records read ahead, or one
# record larger than that.
window = 8 * MiB
pack_limit = int(largest_font) + 2 * MiB
unpack_limit = max(int(largest_record), window) + 2 * MiB
print('\npeak resident memory')
for name, rss, limit, what in (
        ('qxfpack, largest font', int(pack_rss) * 1024, pack_limit, f'font {largest_font} B + 2 MiB'),
        ('qxfunpack, whole stream', int(unpack_rss) * 1024, unpack_limit,
         f'the larger of the largest record ({largest_record} B) and the 8 MiB window, + 2 MiB')):
    verdict = 'met' if rss <= limit else 'NOT met'
    print(f'  {name:24s} {rss / 1024:8.0f} KiB   limit {limit / 1024:.0f} KiB ({what}): {verdict}')
EOF
