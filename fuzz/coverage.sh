#!/usr/bin/env bash
# Source coverage of the module reached by the fuzz corpora: builds the fuzz
# targets with clang's source-based coverage (no sanitizers) in
# build-fuzz-cov, runs each target once over its inputs and prints
# llvm-cov's per-file report for filter/, decoder/, encoder/ and tables/.
#
#   fuzz/coverage.sh [CORPUS_ROOT]
#     CORPUS_ROOT/<target>/ holds the inputs of each target (default: the
#     work directory of fuzz/run.sh, build-fuzz/fuzz-work/corpus); the
#     seeds and regression inputs are always added.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-build-fuzz/fuzz-work/corpus}
build=build-fuzz-cov
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -G Ninja -DFLT_FUZZ=ON -DFLT_FUZZ_COVERAGE=ON \
  -DFLT_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(load feed info roundtrip)
cmake --build "$build" --target "${targets[@]/#/fuzz_}" >/dev/null
rm -f "$build"/*.profraw
for t in "${targets[@]}"; do
  dirs=(fuzz/seeds/$t)
  [ -d "$root/$t" ] && dirs+=("$root/$t")
  [ -d fuzz/regressions/$t ] && dirs+=(fuzz/regressions/$t)
  LLVM_PROFILE_FILE="$build/$t.profraw" "$build/fuzz_$t" -runs=0 "${dirs[@]}" >/dev/null 2>&1 || true
done
llvm-profdata merge -sparse "$build"/*.profraw -o "$build/fuzz.profdata"
objects=()
for t in "${targets[@]}"; do objects+=(-object "$build/fuzz_$t"); done
llvm-cov report "${objects[@]:1}" -instr-profile="$build/fuzz.profdata" \
  filter decoder encoder tables
