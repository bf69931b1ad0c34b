#!/usr/bin/env bash
# Builds one fuzz target with clang, AddressSanitizer and UBSan, and runs it for a given time.
# Usage: tools/fuzz.sh TARGET|all [SECONDS] [JOBS]   (defaults 600 and 4; BUILD=dir picks the
# build folder, default build-fuzz/). TARGET is a tests/fuzz/<TARGET>_fuzz.cpp: info, json,
# records, update, unzip, working, engine_lines, picture; all runs each of them in turn.
# The kept corpus tests/fuzz/corpus/TARGET is only read; new inputs go to BUILD/corpus/TARGET,
# findings to BUILD/findings/TARGET. With KEEP=1 the new inputs that reach code the kept corpus
# does not are merged into it afterwards (libFuzzer's -merge=1). Keep an input that found a fault
# by copying it into the kept corpus once the fault is mended.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: tools/fuzz.sh TARGET|all [SECONDS] [JOBS]}
seconds=${2:-600}
jobs=${3:-4}
if [[ $target == all ]]; then
  # Every target in turn, each for the given time; fails when any of them does.
  status=0
  for entry in "$here"/tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$entry" _fuzz.cpp)
    "$0" "$name" "$seconds" "$jobs" || status=1
  done
  exit $status
fi
build=${BUILD:-$here/build-fuzz}
kept=$here/tests/fuzz/corpus/$target
if [[ ! -f $here/tests/fuzz/${target}_fuzz.cpp ]]; then
  echo "no fuzz target $target (tests/fuzz/${target}_fuzz.cpp)" >&2
  exit 2
fi
# Debian's clang 14 (tools/packages.txt), else whichever clang++ is first on the PATH.
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [[ -z $cxx ]]; then
  echo "clang++ is missing (Debian: clang-14 and libclang-rt-14-dev)" >&2
  exit 1
fi
cc=${cxx/clang++/clang}
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link -g -O1"
# Only the areas the parsers live in and the fuzz part itself.
# Runs of several targets may share the build folder: one builds at a time.
mkdir -p "$build"
(
  flock 9
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON \
    -DQM_PARTS_FILTER='(00|05|10|40|42|50|60|90)-' -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  cmake --build "$build" --target "fuzz_$target"
) 9>"$build/.build-lock"
mkdir -p "$build/corpus/$target" "$build/findings/$target" "$kept"
logs=$build/logs/$target
rm -rf "$logs"
mkdir -p "$logs"
cd "$logs"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1
status=0
"$build/fuzz_$target" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" -rss_limit_mb=4096 \
  -artifact_prefix="$build/findings/$target/" "$build/corpus/$target" "$kept" >fuzz.out 2>&1 || status=$?
# Each job writes its own log (fuzz-N.log, reports included); sum the executions of their last
# lines and take the largest coverage any job reached.
total=0
cov=0
for log in fuzz-*.log; do
  [[ -f $log ]] || continue
  n=$(grep -Eo '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
  total=$((total + ${n:-0}))
  c=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1 | grep -Eo '[0-9]+' || true)
  ((${c:-0} > cov)) && cov=${c:-0}
  grep -E 'ERROR|runtime error|property broken|Done [0-9]+ runs' "$log" | tail -n 3 | sed "s|^|$log: |" || true
done
# Crashes, leaks, time-outs and memory blow-ups are findings; an input that was merely slow
# (libFuzzer's slow-unit, often a busy machine) is listed but fails nothing.
found=$(find "$build/findings/$target" -type f ! -name 'slow-unit-*' | wc -l)
slow=$(find "$build/findings/$target" -type f -name 'slow-unit-*' | wc -l)
echo "$target: executions: $total over $seconds s in $jobs jobs; coverage: $cov edges; findings: $found; slow inputs: $slow"
if [[ ${KEEP:-0} == 1 ]]; then
  before=$(ls "$kept" | wc -l)
  "$build/fuzz_$target" -merge=1 -rss_limit_mb=4096 "$kept" "$build/corpus/$target" >merge.out 2>&1
  echo "$target: kept corpus $before -> $(ls "$kept" | wc -l) inputs, $(du -sk --apparent-size "$kept" | cut -f1) KB"
fi
# The parent of the jobs may end well when a job found something.
((found == 0)) || status=1
exit $status
