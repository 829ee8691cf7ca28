#!/usr/bin/env bash
# Builds the project and runs every test.
#   ./build-and-test.sh [--install-deps] [release|clone|sanitize|m32|win32|tsan|analysis|robustness|all]
#     release   64-bit release build in build/ (the default)
#     clone     a fresh clone of HEAD into an empty temporary folder (nothing beside
#               it, so no ../shared), then the release build and tests there; fails
#               when any test is skipped or not run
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
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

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
# The repository alone must build and pass: everything the tests read is in
# it. Only committed work is cloned.
clone_tmp=""
clone() {
  local status=0
  clone_tmp=$(mktemp -d "${TMPDIR:-/tmp}/fltjbig-clone.XXXXXX")
  trap 'rm -rf "$clone_tmp"' EXIT
  git clone --quiet --no-local "$PWD" "$clone_tmp/fltjbig"
  echo "=== clone: $(git -C "$clone_tmp/fltjbig" log -1 --format='%h %s') in $clone_tmp/fltjbig, nothing beside it"
  if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "=== clone: note: changes not committed here are not in the clone"
  fi
  (cd "$clone_tmp/fltjbig" && JOBS=$jobs ./build-and-test.sh release) 2>&1 | tee "$clone_tmp/output" || status=$?
  if [ $status -eq 0 ] &&
     grep -E '\*\*\*(Skipped|Not Run)|\[  SKIPPED \]' "$clone_tmp/output" \
       "$clone_tmp/fltjbig/build/Testing/Temporary/LastTest.log"; then
    echo "=== clone: some tests were skipped or not run (above)" >&2
    status=1
  fi
  rm -rf "$clone_tmp"
  [ $status -ne 0 ] || echo "=== clone: passed"
  return $status
}

case "$mode" in
  release) release ;;
  clone) clone ;;
  sanitize) sanitize ;;
  m32) m32 ;;
  win32) win32/ci.sh ;;
  tsan) tests/tsan.sh ;;
  analysis) .ci/analysis.sh ;;
  robustness) .ci/robustness.sh ;;
  all) release; clone; sanitize; m32; win32/ci.sh; tests/tsan.sh; .ci/analysis.sh; .ci/robustness.sh ;;
  *) echo "build-and-test.sh: unknown mode '$mode' (release, clone, sanitize, m32, win32, tsan, analysis, robustness, all)" >&2
     exit 2 ;;
esac
