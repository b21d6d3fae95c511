#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The listing's peak resident memory on a stream of many tiny records, each
# in six levels of folders of its own, so that every path adds six names to
# the listing's path book. Usage: bench/list_memory.sh [BUILD_DIR] [RECORDS]
set -euo pipefail
build=${1:-build}
records=${2:-200000}
qxfunpack=$(realpath "$build/qxfunpack")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/stream.qxf" "$records" <<'PY'
import sys
body = b'%!FontType1-1.0: Tiny 001.000000\ne\ndup\n'
with open(sys.argv[1], 'wb') as f:
    for i in range(int(sys.argv[2])):
        f.write(b'%%!qxf %d d%06d/sub/deeper/and/deeper/f.pfb\n' % (len(body), i) + body)
PY
all=$(nproc)
printf '| cores | peak resident KiB | seconds | status |\n|---:|---:|---:|---:|\n'
for cores in 1 2 "$all"; do
    out=$( { /usr/bin/time -f '%M %e' taskset -c "0-$((cores - 1))" \
             "$qxfunpack" --list "$work/stream.qxf" > /dev/null; } 2>&1 ) && status=0 || status=$?
    read -r kib seconds <<< "$(tail -n 1 <<< "$out")"
    printf '| %s | %s | %s | %s |\n' "$cores" "$kib" "$seconds" "$status"
done
