#!/usr/bin/env bash
# Builds the project and runs every test.
#   ./build-and-test.sh            64-bit release build in build/
#   ./build-and-test.sh sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-sanitize/
#   ./build-and-test.sh m32        32-bit build (GoogleTest built from /usr/src/googletest) in build-m32/
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-release}
jobs=$(nproc 2>/dev/null || echo 2)
case "$mode" in
  release)  dir=build;          flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) dir=build-sanitize; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLT_SANITIZE=ON -DFLT_BENCH=OFF) ;;
  m32)      dir=build-m32;      flags=(-DCMAKE_BUILD_TYPE=Release -DFLT_M32=ON -DFLT_BENCH=OFF
                                       -DFLT_GTEST_SOURCE=/usr/src/googletest) ;;
  *) echo "build-and-test.sh: unknown mode '$mode' (release, sanitize, m32)" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}"
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
