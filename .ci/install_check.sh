#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a fresh build into a staging directory, as a packager would, and
# checks what lands there: both programs round-trip the sample font without
# the build tree, and both man pages are found by name and render without a
# warning.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

sample=${QXF_SAMPLE:-$top/samples/sample.pfb}
[ -f "$sample" ] || { echo "install check: $sample is missing" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build=$scratch/build
stage=$scratch/stage
prefix=/usr

fail() { echo "install check: $*" >&2; exit 1; }

echo "== configure, build and install into $stage$prefix"
cmake -S "$top" -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
DESTDIR=$stage cmake --install "$build" --prefix "$prefix"
# The release the installed pages must name, as the project states it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
date=$(sed -n 's/^set(QXF_RELEASE_DATE "\(.*\)")$/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] && [ -n "$date" ] || fail "no version or release date in the project"
# The installed programs must not need anything from the build tree.
rm -rf "$build"

bin=$stage$prefix/bin
man1=$stage$prefix/share/man/man1
for f in "$bin/qxfpack" "$bin/qxfunpack"; do
  [ -x "$f" ] || fail "$f is not installed"
done
for f in "$man1/qxfpack.1" "$man1/qxfunpack.1"; do
  [ -f "$f" ] || fail "$f is not installed"
done
for f in README.md format.md LICENSE; do
  [ -f "$stage$prefix/share/doc/qxf/$f" ] || fail "share/doc/qxf/$f is not installed"
done
for p in qxfpack qxfunpack; do
  [ "$("$bin/$p" --version)" = "$p $version" ] || fail "$p --version: $("$bin/$p" --version)"
done

echo "== round trip of the sample font with the installed programs"
mkdir "$scratch/fonts" "$scratch/restored"
cp "$sample" "$scratch/fonts/sample.pfb"
(cd "$scratch/fonts" && "$bin/qxfpack" sample.pfb) > "$scratch/sample.qxf"
header=$(head -n 1 "$scratch/sample.qxf")
case $header in
  "%!qxf "[0-9]*" sample.pfb") ;;
  *) fail "unexpected record header: $header" ;;
esac
(cd "$scratch/restored" && "$bin/qxfunpack" ../sample.qxf) 2> "$scratch/unpack.err"
length=${header#"%!qxf "}
length=${length%% *}
[ "$(cat "$scratch/unpack.err")" = "extracting filename=(sample.pfb) from_len=$length" ] \
  || fail "unexpected messages from qxfunpack: $(cat "$scratch/unpack.err")"
rebuilt=$scratch/restored/sample.pfb
[ -f "$rebuilt" ] || fail "qxfunpack wrote no sample.pfb"
# A rebuilt font is a fixed point: it packs to the same record, and that
# record unpacks to the same bytes again.
(cd "$scratch/restored" && "$bin/qxfpack" sample.pfb) | cmp - "$scratch/sample.qxf" \
  || fail "the rebuilt font does not pack to the same record"
mkdir "$scratch/again"
(cd "$scratch/again" && "$bin/qxfunpack" < ../sample.qxf) 2>/dev/null
cmp "$rebuilt" "$scratch/again/sample.pfb" || fail "unpacking twice gives different fonts"
if cmp -s "$sample" "$rebuilt"; then
  echo "sample.pfb came back byte for byte"
else
  echo "sample.pfb came back normalised ($(wc -c < "$sample") -> $(wc -c < "$rebuilt") bytes)"
fi

echo "== installed man pages"
for page in qxfpack qxfunpack; do
  found=$(man -M "$stage$prefix/share/man" -w "$page") || fail "man does not find $page(1)"
  [ "$found" = "$man1/$page.1" ] || fail "man finds $page(1) at $found"
  err=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$found" 2>&1 >/dev/null) \
    || fail "man cannot render $page(1)"
  [ -z "$err" ] || fail "$page(1) renders with warnings: $err"
  foot=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man -E ascii -l "$found" | tail -n 1 | tr -s ' ')
  title=$(printf '%s' "$page" | tr a-z A-Z)
  [ "$foot" = "qxf $version $date $title(1)" ] ||
    fail "$page(1) does not name release $version of $date: $foot"
  if command -v mandoc >/dev/null 2>&1; then
    lint=$(mandoc -T lint -W warning "$found" 2>&1 || true)
    [ -z "$lint" ] || fail "mandoc lint of $page(1): $lint"
  fi
  echo "$page(1) renders cleanly and names qxf $version, $date"
done

echo "install check passed"
