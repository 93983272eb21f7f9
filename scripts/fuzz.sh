#!/usr/bin/env bash
# Builds one fuzz target with clang, libFuzzer and the sanitizers (in build-fuzz, apart from the
# normal build) and runs it for a chosen time; inputs that reach new coverage join the kept corpus,
# tests/fuzz/corpus/<target>/, which is then cut to the fewest inputs that reach the same edges.
#
#   scripts/fuzz.sh event_stream 600        # ten minutes
#   FUZZ_RUNS=10000000 scripts/fuzz.sh settings 3600   # stop after ten million runs (or the time)
#   scripts/fuzz.sh list                    # the targets
#   FUZZ_PREBUILT=1 scripts/fuzz.sh user_dirs 300      # run what build-fuzz holds, without building
#
# A target with a dictionary (tests/fuzz/<target>.dict: the words its readers look for) runs with it;
# one with an options file (tests/fuzz/<target>.options) takes its input cap from it.
#
# Faults are saved in build-fuzz/artifacts/<target>/; replay one with build-fuzz/tests/fuzz/fuzz_<target> <file>.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$here/build-fuzz}
target=${1:?usage: scripts/fuzz.sh <target|list> [seconds]}
seconds=${2:-60}
corpus=$here/tests/fuzz/corpus

if [ "$target" = list ]; then
  ls "$corpus"
  exit 0
fi
[ -d "$corpus/$target" ] || { echo "fuzz: no target named $target (scripts/fuzz.sh list)" >&2; exit 2; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DOLVARN_FUZZ=ON -DOLVARN_BUILD_BENCH=OFF "${launcher[@]}"
fi
[ -n "${FUZZ_PREBUILT:-}" ] || cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "fuzz_$target"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/artifacts/$target"
log=$build/fuzz-$target.log
runs=()
[ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$FUZZ_RUNS")
dict=$here/tests/fuzz/$target.dict
[ -f "$dict" ] && runs+=(-dict="$dict")
# Inputs are cut at 2,048 bytes, or at the max_len of the target's options file
# (tests/fuzz/<target>.options, libFuzzer's section): the JSON readers take 256 KiB, room to nest.
max_len=$(sed -n 's/^max_len *= *\([0-9][0-9]*\) *$/\1/p' "$here/tests/fuzz/$target.options" 2>/dev/null || true)
max_len=${FUZZ_MAX_LEN:-${max_len:-2048}}
# New inputs go to the scratch folder; the kept corpus is read, never written, until the merge.
# A reader must never ask for more than 256 MiB at once, nor grow past 2 GiB.
# The fuzzer's own status is kept (a fault ends it with one); the filter finding no line is no fault.
set +e
"$build/tests/fuzz/fuzz_$target" "$scratch" "$corpus/$target" -max_total_time="$seconds" "${runs[@]}" \
  -timeout=20 -malloc_limit_mb=256 -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/$target/" 2>&1 | tee "$log" | grep -aE '^#[0-9]+[[:space:]]+(pulse|DONE)|^Done|ERROR|SUMMARY'
status=${PIPESTATUS[0]}
set -e
# The kept corpus becomes the smallest set of the old and new inputs that reaches every edge any
# of them reached (edges only, so that it stays small enough to replay in CI in seconds).
kept=$(mktemp -d)
"$build/tests/fuzz/fuzz_$target" -merge=1 -use_counters=0 -use_value_profile=0 -use_cmp=0 \
  -artifact_prefix="$build/artifacts/$target/" "$kept" "$corpus/$target" "$scratch" \
  >"$build/fuzz-$target.merge.log" 2>&1
# Inputs of mended faults (crash-*, leak-*, timeout-*, oom-*) stay in the corpus under their own
# names whether or not they reach a new edge; the merge's copy of one (named by the same hash) goes.
if [ -n "$(ls -A "$kept")" ]; then
  find "$corpus/$target" -maxdepth 1 -type f ! -name 'crash-*' ! -name 'leak-*' ! -name 'timeout-*' ! -name 'oom-*' -delete
  for fault in "$corpus/$target"/crash-* "$corpus/$target"/leak-* "$corpus/$target"/timeout-* "$corpus/$target"/oom-*; do
    [ -e "$fault" ] && rm -f "$kept/${fault##*-}"
  done
  mv "$kept"/* "$corpus/$target/"
fi
rm -rf "$kept"
echo "fuzz: $target: $(grep -aEo '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1); $(grep -aEo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1); corpus $(ls "$corpus/$target" | wc -l) files"
exit "$status"
