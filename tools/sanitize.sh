#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan in a folder of its own and runs the tests
# that need no window there (the GPU ones included, on lavapipe); any report fails the test that
# made it (the settings are in CMakeLists.txt, so ctest in that folder by hand does the same).
# Arguments go to CTest. The Python-only tests (devtools, layout) run no code of ours built here.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_SANITIZE_BUILD_DIR:-$here/build-sanitize}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" -LE 'window|devtools|layout' -E '^devtools_' "$@"
