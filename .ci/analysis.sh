#!/usr/bin/env bash
# Analysis stage of the CI:
#   1. LeakSanitizer probe: a program that leaks, built with the sanitizer
#      flags of the FLT_SANITIZE build and run with the ASAN_OPTIONS that
#      build-and-test.sh gives the tests, must be stopped by LeakSanitizer;
#      so the sanitizer test run really checks for leaks;
#   2. every test in a build with -D_GLIBCXX_ASSERTIONS (bounds-checked
#      standard containers and iterators in the host, the tools and the
#      tests) in build-analysis-assert/;
#   3. clang-tidy (.clang-tidy: bugprone-*, cert-*, clang-analyzer-*) over the
#      module (common/, filter/, decoder/, encoder/, tables/), the library
#      (jbigcodec/) and the stand-in kernel
#      (host/), with the compile commands of a 64-bit and of a 32-bit build
#      (build-analysis-tidy/, build-analysis-tidy-m32/);
#   4. cppcheck (warning, performance, portability) over the same files, for
#      a 64-bit and a 32-bit target;
#   5. every suppression in those files names what it suppresses and why:
#      "NOLINT(check): reason", "NOLINTNEXTLINE(check): reason",
#      "cppcheck-suppress id ; reason".
# Every step runs even when an earlier one failed; the stage fails when any
# did, and a single finding of either analyser fails it.
# Usage: [JOBS=n] .ci/analysis.sh   (as root it installs what is missing)
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
started=$SECONDS
failed=()

step() {
  local name=$1; shift
  local t0=$SECONDS
  echo "=== analysis: $name"
  if "$@"; then
    echo "=== analysis: $name passed in $((SECONDS - t0)) s"
  else
    echo "=== analysis: $name FAILED after $((SECONDS - t0)) s"
    failed+=("$name")
  fi
}

analysed_dirs=(common filter decoder encoder tables jbigcodec host)
analysed_sources() { local d; for d in "${analysed_dirs[@]}"; do ls "$d"/*.cpp 2>/dev/null; done; }
analysed_files() { local d; for d in "${analysed_dirs[@]}"; do ls "$d"/*.cpp "$d"/*.h 2>/dev/null; done; }

install_tools() {
  ./install-deps.sh || return 1
  local missing=()
  command -v clang-tidy >/dev/null || missing+=(clang-tidy)
  command -v cppcheck >/dev/null || missing+=(cppcheck)
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: ${missing[*]} (run as root to install them)"
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" ||
    { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"; }
}

leak_probe() {
  local dir=build-analysis-lsan
  mkdir -p "$dir"
  printf '%s\n' '#include <cstdlib>' \
    'int main() { void* volatile block = std::malloc(48); block = nullptr; return block != nullptr; }' \
    >"$dir/leak.cpp"
  "${CXX:-c++}" -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    "$dir/leak.cpp" -o "$dir/leak" || return 1
  # The options build-and-test.sh passes to the sanitizer tests: those of
  # the environment, else its default.
  local defaults
  defaults=$(sed -n 's/.*ASAN_OPTIONS=\${ASAN_OPTIONS:-\([^}]*\)}.*/\1/p' build-and-test.sh | head -n 1)
  if [ -z "$defaults" ]; then
    echo "build-and-test.sh gives the tests no default ASAN_OPTIONS"
    return 1
  fi
  echo "ASAN_OPTIONS=${ASAN_OPTIONS:-$defaults}"
  local out
  out=$(ASAN_OPTIONS=${ASAN_OPTIONS:-$defaults} "$dir/leak" 2>&1)
  local rc=$?
  if [ $rc -eq 0 ] || ! grep -q 'LeakSanitizer: detected memory leaks' <<<"$out"; then
    echo "a leaking program passed (exit $rc): leak checking is off in the sanitizer tests"
    echo "$out" | head -5
    return 1
  fi
}

glibcxx_assertions() {
  local dir=build-analysis-assert
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLT_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null || return 1
  # The flag must reach every translation unit, including the tests'.
  if grep '"command"' "$dir/compile_commands.json" | grep -qv -- '-D_GLIBCXX_ASSERTIONS'; then
    echo "-D_GLIBCXX_ASSERTIONS is missing from some compile commands"
    return 1
  fi
  cmake --build "$dir" -j "$jobs" && ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# clang-tidy over the analysed sources with the compile commands of one
# configuration: $1 the build directory, the rest its cmake options.
tidy_pass() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DFLT_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" \
    >/dev/null || return 1
  local out=$dir/clang-tidy
  rm -rf "$out" && mkdir -p "$out"
  # One clang-tidy per source file, $jobs at a time, each into its own
  # report. (run-clang-tidy would take every entry of the compile database:
  # each module source is in it three times, for the shared, the static and
  # the reader-only library.)
  analysed_sources | xargs -P "$jobs" -I{} sh -c \
    'clang-tidy -p "$1" --quiet "$3" >"$2/$(echo "$3" | tr / _).txt" 2>&1' _ "$dir" "$out" {}
  local rc=$?
  local findings
  findings=$(cat "$out"/*.txt | grep -E ': (warning|error): ' | sort -u)
  if [ -n "$findings" ]; then
    echo "$findings"
    echo "$(echo "$findings" | wc -l) clang-tidy findings (reports: $out/)"
    return 1
  fi
  if [ $rc -ne 0 ]; then
    echo "clang-tidy failed on some file (reports: $out/)"
    return 1
  fi
  echo "$(analysed_sources | wc -l) files, no findings"
}

# 64-bit, then 32-bit (other sizes of size_t and pointers).
clang_tidy() {
  local status=0
  echo "--- clang-tidy, 64-bit"
  tidy_pass build-analysis-tidy -DCMAKE_BUILD_TYPE=Release || status=1
  echo "--- clang-tidy, 32-bit"
  tidy_pass build-analysis-tidy-m32 -DCMAKE_BUILD_TYPE=Release -DFLT_M32=ON \
    -DFLT_GTEST_SOURCE=/usr/src/googletest || status=1
  return $status
}

cppcheck_files() {
  local platform status=0
  for platform in unix64 unix32; do
    echo "--- cppcheck, $platform"
    cppcheck --quiet --std=c++20 --language=c++ --platform="$platform" -I . --inline-suppr \
      --enable=warning,performance,portability --error-exitcode=1 \
      --template='{file}:{line}: {severity} [{id}] {message}' -j "$jobs" \
      "${analysed_dirs[@]}" || status=1
  done
  return $status
}

suppressions_give_reasons() {
  local bad
  bad=$(grep -nE 'NOLINT|cppcheck-suppress' $(analysed_files) |
        grep -vE 'NOLINT(NEXTLINE)?\([a-z0-9.*,-]+\): [^ ]|cppcheck-suppress(\[[A-Za-z0-9,]+\]| [A-Za-z0-9]+) *; [^ ]')
  if [ -n "$bad" ]; then
    echo "$bad"
    echo "suppressions above lack the check's name or the reason"
    return 1
  fi
  echo "$(grep -cE 'NOLINT|cppcheck-suppress' $(analysed_files) | awk -F: '{n += $NF} END {print n}') suppressions, each with its reason"
}

step "tools" install_tools
step "LeakSanitizer probe" leak_probe
step "tests with -D_GLIBCXX_ASSERTIONS" glibcxx_assertions
step "clang-tidy" clang_tidy
step "cppcheck" cppcheck_files
step "suppressions" suppressions_give_reasons

echo "=== analysis: done in $((SECONDS - started)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "=== analysis: failed: ${failed[*]}"
  exit 1
fi
