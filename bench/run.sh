#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run.sh — builds and runs every benchmark: the Google Benchmark kernels and
# transforms (with their ratios), then the whole-process comparison.
#
#   bench/run.sh                              # this tree
#   QXF_BENCH_BASELINE=bdab664 bench/run.sh   # and an older revision as "before"
#
# Builds land in build-bench (static programs, as shipped) and
# build-bench-dynamic (the same with the C library linked dynamically and
# libstdc++/libgcc statically, for the start-up comparison). A baseline
# revision (any from the build hooks for benchmarks on) is exported with git
# archive into build-bench-baseline and built with this tree's benchmarks;
# its programs are "before" in compare.sh and cores.sh.
# QXF_BENCH_FONT and the variables of compare.sh and cores.sh apply;
# QXF_BENCH_CORES=0 skips cores.sh (several minutes on the large stream),
# QXF_BENCH_LISTS=0 skips pack_list.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
python=/usr/bin/python3
jobs=$(nproc)

# What the benchmarks need from Debian's archive, as the project lists it.
missing=$("$root/.ci/packages" --missing bench bench-large)
if [ -n "$missing" ]; then
    sudo=
    [ "$(id -u)" = 0 ] || sudo=sudo
    echo "run.sh: installing" $missing
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
fi

configure()  # SOURCE BUILD EXTRA...
{
    local src=$1 dir=$2
    shift 2
    cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
        -DQXF_BENCH=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" --target qxf_bench qxfpack qxfunpack >/dev/null
}

configure "$root" "$build"
# The floor that cores.sh measures against, from this tree only.
cmake --build "$build" -j "$jobs" --target floor >/dev/null
configure "$root" "$build-dynamic" -DQXF_STATIC_PROGRAMS=OFF \
    "-DCMAKE_EXE_LINKER_FLAGS=-static-libstdc++ -static-libgcc"

kernels()  # BUILD LABEL
{
    echo "== kernels and transforms: $2"
    "$1/qxf_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_out="$1/kernels.json" --benchmark_out_format=json >/dev/null
    "$python" "$root/bench/kernel_ratios.py" "$1/kernels.json"
}

if [ -n "${QXF_BENCH_BASELINE:-}" ]; then
    base=$root/build-bench-baseline
    rm -rf "$base/src"
    mkdir -p "$base/src"
    # sysio/, cli/ and ordered/ exist from the revisions on where both
    # programs share them.
    git -C "$root" archive "$QXF_BENCH_BASELINE" CMakeLists.txt core pack unpack \
        $(git -C "$root" ls-tree --name-only "$QXF_BENCH_BASELINE" sysio cli ordered) |
        tar -x -C "$base/src"
    cp -r "$root/bench" "$base/src/"
    configure "$base/src" "$base/build"
    kernels "$base/build" "before ($QXF_BENCH_BASELINE)"
    export QXF_BEFORE_BIN=$base/build
fi
kernels "$build" "this tree"

echo "== whole processes"
QXF_DYNAMIC_BIN=$build-dynamic "$root/bench/compare.sh" "$build"

if [ "${QXF_BENCH_CORES:-1}" != 0 ]; then
    echo "== whole runs by core count"
    "$root/bench/cores.sh" "$build"
fi

if [ "${QXF_BENCH_LISTS:-1}" != 0 ]; then
    echo "== qxfpack --files-from by core count"
    "$root/bench/pack_list.sh" "$build"
fi
