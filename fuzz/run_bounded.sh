#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang in BUILD_DIR and runs each one for
# a bounded time, seeded with the committed corpus and regression inputs.
# Fails on any crash, leak, timeout, out-of-memory or sanitizer report.
#
#   fuzz/run_bounded.sh BUILD_DIR [SECONDS_PER_TARGET]
#
# SECONDS_PER_TARGET (default 60, or QXF_FUZZ_SECONDS) bounds every target,
# so the total is fixed: six targets, run side by side when the machine has
# the cores (QXF_FUZZ_PARALLEL=0 runs them one after another). Needs the
# packages of `.ci/packages fuzz`. Findings and logs stay in BUILD_DIR/fuzz-runs/.
set -u -o pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [SECONDS_PER_TARGET]" >&2
    exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "$1" && cd "$1" && pwd)
seconds=${2:-${QXF_FUZZ_SECONDS:-60}}
rss_mb=${QXF_FUZZ_RSS_MB:-2048}
targets=(pack unpack roundtrip charstrings runs files_from)
cxx=${QXF_FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}
if [ -z "$cxx" ]; then
    echo 'run_bounded: clang++ not found; sudo apt-get install -y $(.ci/packages fuzz) installs it' >&2
    exit 1
fi
parallel=${QXF_FUZZ_PARALLEL:-$([ "$(nproc)" -ge ${#targets[@]} ] && echo 1 || echo 0)}

cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DQXF_FUZZ=ON \
      -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" ${targets[@]/#/--target fuzz_} || exit 1

runs=$build/fuzz-runs
rm -rf "$runs"

# Saved inputs each target starts from; pack and roundtrip both read fonts.
seeds_for() {
    case $1 in
        pack|roundtrip) echo corpus/$1 regressions/pack regressions/roundtrip ;;
        *) echo corpus/$1 regressions/$1 ;;
    esac
}

run_one() {
    local t=$1 dir=$runs/$1 seeds=()
    mkdir -p "$dir/corpus"
    for s in $(seeds_for "$t"); do
        [ -d "$src/fuzz/$s" ] && seeds+=("$src/fuzz/$s")
    done
    # -jobs=1 runs the fuzzing in one worker whose log is fuzz-0.log in the
    # working directory; new inputs go to the scratch corpus, not the tree.
    (cd "$dir" &&
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/fuzz_$t" -jobs=1 -max_total_time="$seconds" -rss_limit_mb="$rss_mb" \
            -timeout=20 -dict="$src/fuzz/qxf.dict" -print_final_stats=1 \
            -artifact_prefix="$dir/" corpus "${seeds[@]}") >"$dir/run.log" 2>&1
    echo $? >"$dir/status"
}

for t in "${targets[@]}"; do
    if [ "$parallel" = 1 ]; then run_one "$t" & else run_one "$t"; fi
done
wait

failed=0
for t in "${targets[@]}"; do
    dir=$runs/$t
    log=$dir/fuzz-0.log
    [ -f "$log" ] || log=$dir/run.log
    status=$(cat "$dir/status" 2>/dev/null || echo 1)
    artifacts=$(find "$dir" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' \
                -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | sort)
    reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property violated' \
              "$log" "$dir/run.log" | awk -F: '{s += $NF} END {print s + 0}')
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    final=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE).*cov:' "$log" | tail -1 |
            grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+' || true)
    if [ "$status" != 0 ] || [ -n "$artifacts" ] || [ "$reports" != 0 ]; then
        failed=1
        echo "fuzz_$t: FAILED (status $status)"
        [ -n "$artifacts" ] && echo "  inputs: $artifacts"
        grep -E -A25 'ERROR: |runtime error:|property violated' "$log" | head -60 | sed 's/^/  /'
    else
        echo "fuzz_$t: ok, ${execs:-?} executions in ${seconds}s, ${final:-no coverage line}"
    fi
done
# A crash becomes a named input under fuzz/regressions/<target>/ once the
# fault is understood; the replay tests then keep it fixed.
exit $failed
