#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# memcheck.sh MODE QXFPACK QXFUNPACK
# Packs every PFB font that fonts-urw-base35, lmodern and tex-gyre install,
# each run under valgrind memcheck, then unpacks one stream of all records
# and lists it, each under memcheck. Any invalid access or definite leak
# fails; exit 77 skips.
set -u -o pipefail
mode=$1 pack=$2 unpack=$3

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$mode" = plain ] || skip "sanitizer build: valgrind cannot run sanitizer-instrumented programs"
command -v valgrind >/dev/null || skip "valgrind is not installed (Debian package valgrind)"
for program in "$pack" "$unpack"; do
    # A static program hides malloc from valgrind: no leak check, and false
    # reports from the C library's start-up.
    if ! ldd "$program" >/dev/null 2>&1; then
        echo "memcheck: $program is not dynamically linked; valgrind cannot check it"
        exit 1
    fi
done

fonts=()
while IFS= read -r f; do
    # PFB files start with the block marker 128; the .t1 files are PFA.
    [ -f "$f" ] && [ "$(head -c1 "$f" | od -An -tu1 | tr -d ' ')" = 128 ] && fonts+=("$f")
done < <(dpkg -L fonts-urw-base35 lmodern tex-gyre 2>/dev/null | grep -i '\.pfb$' | sort -u)
[ ${#fonts[@]} -gt 0 ] ||
    skip "no PFB fonts installed (Debian packages fonts-urw-base35, lmodern, tex-gyre)"

work=$(mktemp -d "${TMPDIR:-/tmp}/qxf-memcheck-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/rec" "$work/out" "$work/log"

# Fonts are packed under short relative names, so that unpacking writes
# into the scratch directory and never over an installed font.
for i in "${!fonts[@]}"; do
    ln -s "${fonts[$i]}" "$work/in/$(printf 'f%04d.pfb' "$i")"
done

memcheck=(valgrind -q --error-exitcode=99 --leak-check=full
          --errors-for-leak-kinds=definite --show-leak-kinds=definite)
export work
export MEMCHECK="${memcheck[*]}" PACK="$pack"
start=$SECONDS
ls "$work/in" | xargs -P "$(nproc)" -I{} bash -c \
    'cd "$work/in" && $MEMCHECK --log-file="$work/log/pack-{}.log" "$PACK" {} >"$work/rec/{}.qxf" 2>/dev/null;
     s=$?; [ $s = 0 ] || echo "{}: qxfpack status $s"' >"$work/pack-failures"
pack_seconds=$((SECONDS - start))

cat "$work"/rec/*.qxf >"$work/stream"
start=$SECONDS
(cd "$work/out" && "${memcheck[@]}" --log-file="$work/log/unpack.log" "$unpack" \
    <"$work/stream" 2>/dev/null)
unpack_status=$?
unpack_seconds=$((SECONDS - start))
# The listing of the same stream, from a folder it must leave empty.
mkdir "$work/listed"
(cd "$work/listed" && "${memcheck[@]}" --log-file="$work/log/list.log" "$unpack" --list \
    <"$work/stream" >"$work/list" 2>/dev/null)
list_status=$?

failed=0
if [ -s "$work/pack-failures" ]; then
    failed=1
    echo "qxfpack failed under memcheck for $(wc -l <"$work/pack-failures") fonts:"
    sort "$work/pack-failures" | head -10 | sed 's/^/  /'
fi
if [ $unpack_status != 0 ]; then
    failed=1
    echo "qxfunpack failed under memcheck: status $unpack_status"
fi
if [ $list_status != 0 ] || [ "$(wc -l <"$work/list")" != ${#fonts[@]} ] ||
   [ -n "$(ls -A "$work/listed")" ]; then
    failed=1
    echo "qxfunpack --list under memcheck: status $list_status," \
         "$(wc -l <"$work/list") paths for ${#fonts[@]} records, $(ls -A "$work/listed" | wc -l) files written"
fi
written=$(ls "$work/out" | wc -l)
if [ "$written" != ${#fonts[@]} ]; then
    failed=1
    echo "qxfunpack wrote $written files for ${#fonts[@]} records"
fi
shown=0
for log in "$work"/log/*.log; do
    if [ -s "$log" ] && [ $shown -lt 3 ]; then
        shown=$((shown + 1))
        failed=1
        echo "== $(basename "$log")"
        head -40 "$log"
    fi
done
echo "memcheck: ${#fonts[@]} fonts packed in ${pack_seconds}s, one stream of" \
     "$(stat -c %s "$work/stream") bytes unpacked in ${unpack_seconds}s and listed"
[ $failed = 0 ] && echo "memcheck: no errors, no definite leaks"
exit $failed
