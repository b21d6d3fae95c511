#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# compact.sh BUILD_DIR [ROOT] — compact records against plain ones on a tree
# of fonts: packing it with and without --compact (qxfpack --files-from),
# unpacking each stream into tmpfs, and the size of each stream through
# xz -9 beside tar's. Every round runs the plain and the compact command in
# turn, alternating which goes first, at each core count; figures are
# medians of wall time over the rounds, and the ratio is compact / plain.
#
#   bench/compact.sh build-bench /usr/share/texlive/texmf-dist/fonts/type1
#
# ROOT defaults to TeX Live's fonts/type1 (texlive-fonts-extra), or the
# test fonts' folder when that is missing. Environment:
#   QXF_COMPACT_ROUNDS  rounds (default 9)
#   QXF_COMPACT_COUNTS  core counts (default "1 2 all"), the first N cores
#   QXF_COMPACT_TMPFS   where the streams and the unpacked trees go
#                       (default /dev/shm)
#   QXF_COMPACT_XZ      0: skip the sizes (default 1)
set -euo pipefail

build=$(cd "${1:-build-bench}" && pwd)
root=${2:-/usr/share/texlive/texmf-dist/fonts/type1}
[ -d "$root" ] || root=/usr/share/texmf/fonts/type1
rounds=${QXF_COMPACT_ROUNDS:-9}
counts=${QXF_COMPACT_COUNTS:-1 2 all}
tmp=$(mktemp -d "${QXF_COMPACT_TMPFS:-/dev/shm}/qxf-compact.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cores=($(taskset -cp $$ | sed 's/.*: *//' | tr ',' '\n' |
    awk -F- '{ for (i = $1; i <= ($2 == "" ? $1 : $2); ++i) print i }'))

cd "$root"
find . -name '*.pfb' -type f | sort > "$tmp/list"
"$build/qxfpack" --files-from "$tmp/list" > "$tmp/plain.qxf" 2> "$tmp/plain.err" || [ $? = 22 ]
"$build/qxfpack" --compact --files-from "$tmp/list" > "$tmp/compact.qxf" 2> "$tmp/compact.err" ||
    [ $? = 22 ]
cmp -s "$tmp/plain.err" "$tmp/compact.err" || { echo "compact.sh: the refusals differ" >&2; exit 1; }
records=$(grep -ac '^%!qx[fc] ' "$tmp/compact.qxf" || true)
compact=$(grep -ac '^%!qxc ' "$tmp/compact.qxf" || true)
echo "$root: $(wc -l < "$tmp/list") fonts, $records records, $compact of them compact"

# Seconds of one run of a command, from its start to its end.
seconds() {
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null 2>&1 || [ $? = 22 ]
    t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000 ))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

unpack_into() (  # CORES STREAM, in a subshell: the packing runs stay in ROOT
    rm -rf "$tmp/out" && mkdir "$tmp/out" && cd "$tmp/out" &&
        taskset -c "$1" "$build/qxfunpack" --quiet "$2"
)

for n in $counts; do
    [ "$n" = all ] && n=${#cores[@]}
    set -- "${cores[@]:0:$n}"
    list=$(IFS=,; echo "$*")
    for what in pack unpack; do
        : > "$tmp/plain.t"; : > "$tmp/compact.t"
        for ((r = 0; r < rounds; ++r)); do
            for form in $( ((r % 2)) && echo "compact plain" || echo "plain compact"); do
                if [ "$what" = pack ]; then
                    opt=(); [ "$form" = compact ] && opt=(--compact)
                    seconds taskset -c "$list" "$build/qxfpack" "${opt[@]}" --files-from \
                        "$tmp/list" >> "$tmp/$form.t"
                else
                    seconds unpack_into "$list" "$tmp/$form.qxf" >> "$tmp/$form.t"
                fi
            done
        done
        p=$(median < "$tmp/plain.t"); c=$(median < "$tmp/compact.t")
        awk -v w="$what" -v n="$n" -v p="$p" -v c="$c" 'BEGIN {
            printf "%-7s %2s cores: plain %8.1f ms, compact %8.1f ms, compact / plain %.3f\n",
                   w, n, p / 1000, c / 1000, c / p }'
    done
done
rm -rf "$tmp/out"

if [ "${QXF_COMPACT_XZ:-1}" != 0 ]; then
    sed -n 's/^qxfpack: \(.*\): [^:]*$/\1/p' "$tmp/plain.err" | sort > "$tmp/refused"
    comm -23 "$tmp/list" "$tmp/refused" > "$tmp/packed"
    t=$(tar -cf - -T "$tmp/packed" | xz -9 -T8 | wc -c)
    p=$(xz -9 -T8 < "$tmp/plain.qxf" | wc -c)
    c=$(xz -9 -T8 < "$tmp/compact.qxf" | wc -c)
    awk -v t="$t" -v p="$p" -v c="$c" 'BEGIN {
        printf "xz -9: tar %.1f MB, plain %.1f MB (%.2f), compact %.1f MB (%.2f), compact / plain %.3f\n",
               t / 1e6, p / 1e6, p / t, c / 1e6, c / t, c / p }'
fi
