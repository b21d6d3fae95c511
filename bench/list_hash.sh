#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qxfunpack --list on names made to pile into one part of an unkeyed
# table against as many random names: the ratio shows whether a stream can
# make the listing slower than linear. Usage: bench/list_hash.sh [BUILD_DIR] [RECORDS...]
# (BUILD_DIR a build with -DQXF_BENCH=ON; default build-bench, 50000 200000;
# QXF_LIST_HASH_PROGRAM=PATH times another qxfunpack, such as an older one)
set -euo pipefail
build=${1:-build-bench}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(50000 200000)
qxfunpack=${QXF_LIST_HASH_PROGRAM:-$build/qxfunpack}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '| records | crafted s | random s | crafted / random |\n|---:|---:|---:|---:|\n'
for n in "${counts[@]}"; do
    "$build/crafted_names" crafted "$n" > "$work/crafted.qxf"
    "$build/crafted_names" random "$n" > "$work/random.qxf"
    hyperfine -N -w 1 -r 5 --export-json "$work/h.json" \
        "$qxfunpack --list $work/crafted.qxf" "$qxfunpack --list $work/random.qxf" \
        > /dev/null
    python3 - "$work/h.json" "$n" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))['results']
c, d = r[0]['median'], r[1]['median']
print(f'| {sys.argv[2]} | {c:.3f} | {d:.3f} | {c / d:.2f} |')
PY
done
