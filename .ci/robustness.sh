#!/usr/bin/env bash
# Robustness stage of the CI:
#   1. the fuzz targets: built with clang, libFuzzer, ASan and UBSan; every
#      regression input replayed, then each target fuzzed for FUZZ_SECONDS
#      (default 60) on top of its seeds, four targets at a time;
#   2. every unit test in a build with -D_GLIBCXX_ASSERTIONS (bounds-checked
#      standard containers in the host, the tools and the tests);
#   3. clang-tidy (bugprone-*, cert-*, clang-analyzer-*) over the module;
#   4. cppcheck (warning, portability, performance) over the module.
# Leak checking is LeakSanitizer's, on by default with ASan: in the fuzz runs
# here and in the sanitizer build of build-and-test.sh.
#
# Every step runs even when an earlier one failed; the stage fails when any
# did. A finding of clang-tidy or cppcheck passes only when it is fixed or
# suppressed in place with a comment saying why (NOLINT(check) for
# clang-tidy, cppcheck-suppress for cppcheck). Build directories:
# build-robust-*. Usage: [JOBS=n] [FUZZ_SECONDS=s] .ci/robustness.sh [--install-deps]
set -uo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--install-deps" ]; then
  ./install-deps.sh || exit 1
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
started=$SECONDS
failed=()

step() {
  local name=$1; shift
  local t0=$SECONDS
  echo "=== robustness: $name"
  if "$@"; then
    echo "=== robustness: $name passed in $((SECONDS - t0)) s"
  else
    echo "=== robustness: $name FAILED after $((SECONDS - t0)) s"
    failed+=("$name")
  fi
}

# Module sources that the static analysers look at.
module_sources() { ls filter/*.cpp decoder/*.cpp encoder/*.cpp tables/*.cpp 2>/dev/null; }

fuzzing() {
  fuzz/run.sh -t "${FUZZ_SECONDS:-60}" -j 4 -b build-robust-fuzz
}

glibcxx_assertions() {
  cmake -S . -B build-robust-assert -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLT_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS >/dev/null &&
    cmake --build build-robust-assert -j "$jobs" &&
    ctest --test-dir build-robust-assert --output-on-failure -j "$jobs"
}

# The checks (bugprone-*, cert-*, clang-analyzer-*, and the few left out
# with their reasons) are those of .clang-tidy at the top of the tree.
clang_tidy() {
  command -v clang-tidy >/dev/null || { echo "clang-tidy is not installed"; return 1; }
  cmake -S . -B build-robust-tidy -G Ninja -DCMAKE_BUILD_TYPE=Release -DFLT_BENCH=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null || return 1
  local out=build-robust-tidy/clang-tidy.txt
  [ -f .clang-tidy ] || { echo ".clang-tidy is missing"; return 1; }
  module_sources | xargs -P "$jobs" -n 1 clang-tidy -p build-robust-tidy --quiet >"$out" 2>/dev/null
  local findings
  findings=$(grep -E ': (warning|error): ' "$out" | sort -u)
  if [ -n "$findings" ]; then
    echo "$findings"
    echo "$(echo "$findings" | wc -l) clang-tidy findings (full report: $out)"
    return 1
  fi
}

cppcheck_module() {
  command -v cppcheck >/dev/null || { echo "cppcheck is not installed"; return 1; }
  cppcheck --quiet --std=c++20 --language=c++ -I . --inline-suppr \
    --enable=warning,portability,performance --error-exitcode=1 \
    --template='{file}:{line}: {severity} [{id}] {message}' -j "$jobs" \
    filter decoder encoder tables
}

step "fuzzing" fuzzing
step "tests with -D_GLIBCXX_ASSERTIONS" glibcxx_assertions
step "clang-tidy" clang_tidy
step "cppcheck" cppcheck_module

echo "=== robustness: done in $((SECONDS - started)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "=== robustness: failed: ${failed[*]}"
  exit 1
fi
