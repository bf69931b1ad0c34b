#!/usr/bin/env bash
# Builds the metadata reader's fuzz target with clang, AddressSanitizer and UBSan, and runs it.
# Usage: tools/fuzz_info.sh [SECONDS] [JOBS]   (defaults 600 and 4; BUILD=dir picks the build folder)
# The kept corpus is only read; new inputs go to BUILD/corpus, findings to BUILD/findings.
# Keep an input that found a fault by copying it into tests/fuzz/corpus/info once it is mended.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
jobs=${2:-4}
build=${BUILD:-$here/build-fuzz}
if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing (Debian: clang and libclang-rt-dev)" >&2
  exit 1
fi
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link -g -O1"
# Only the core, model and browser areas: the fuzz target needs nothing else.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON \
  -DQM_PARTS_FILTER='(00|10|50)-' -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" --target fuzz_info
mkdir -p "$build/corpus" "$build/findings"
cd "$build"
rm -f fuzz-*.log
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1
status=0
./fuzz_info -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" -rss_limit_mb=4096 \
  -artifact_prefix="$build/findings/" corpus "$here/tests/fuzz/corpus/info" >fuzz.out 2>&1 || status=$?
# Each job writes its own log (fuzz-N.log, reports included); sum the executions of their last lines.
total=0
for log in fuzz-*.log; do
  n=$(grep -Eo '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
  total=$((total + ${n:-0}))
  grep -E 'ERROR|runtime error|Done [0-9]+ runs' "$log" | tail -n 3 | sed "s|^|$log: |" || true
done
found=$(ls "$build/findings" | wc -l)
echo "executions: $total over $seconds s in $jobs jobs; findings: $found"
# The parent of the jobs may end well when a job found something.
((found == 0)) || status=1
exit $status
