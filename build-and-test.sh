#!/usr/bin/env bash
# Builds the project and runs every test.
#   ./build-and-test.sh [--install-deps] [release|sanitize|m32|win32|all]
#     release   64-bit release build in build/ (the default)
#     sanitize  AddressSanitizer + UndefinedBehaviorSanitizer in build-sanitize/
#     m32       32-bit build (GoogleTest built from /usr/src/googletest) in build-m32/
#     win32     the 32-bit Windows DLL: cross-build, export/import checks, tests under Wine
#               (win32/ci.sh; installs mingw-w64 and Wine when run as root)
#     tsan      ThreadSanitizer over the threaded tests and the tool's batch mode (tests/tsan.sh)
#     analysis  -D_GLIBCXX_ASSERTIONS test build, clang-tidy and cppcheck (.ci/analysis.sh)
#     robustness  the fuzz targets: regression inputs, then 60 s each (.ci/robustness.sh)
#     all       every one of these, one after the other
#   --install-deps first installs the Debian packages needed (as root).
set -euo pipefail
cd "$(dirname "$0")"
if [ "${1:-}" = "--install-deps" ]; then
  ./install-deps.sh
  shift
fi
mode=${1:-release}
jobs=$(nproc 2>/dev/null || echo 2)

run() {
  local dir=$1; shift
  local started=$SECONDS
  echo "=== $dir: configure and build"
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  echo "=== $dir: tests"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  echo "=== $dir: done in $((SECONDS - started)) s"
}

release()  { run build -DCMAKE_BUILD_TYPE=Release; }
sanitize() { run build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLT_SANITIZE=ON -DFLT_BENCH=OFF; }
m32()      { run build-m32 -DCMAKE_BUILD_TYPE=Release -DFLT_M32=ON -DFLT_BENCH=OFF \
                 -DFLT_GTEST_SOURCE=/usr/src/googletest; }

case "$mode" in
  release) release ;;
  sanitize) sanitize ;;
  m32) m32 ;;
  win32) win32/ci.sh ;;
  tsan) tests/tsan.sh ;;
  analysis) .ci/analysis.sh ;;
  robustness) .ci/robustness.sh ;;
  all) release; sanitize; m32; win32/ci.sh; tests/tsan.sh; .ci/analysis.sh; .ci/robustness.sh ;;
  *) echo "build-and-test.sh: unknown mode '$mode' (release, sanitize, m32, win32, tsan, analysis, robustness, all)" >&2
     exit 2 ;;
esac
