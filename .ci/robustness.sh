#!/usr/bin/env bash
# Robustness stage of the CI: the fuzz targets (fuzz/), built with clang,
# libFuzzer, AddressSanitizer (with LeakSanitizer) and UndefinedBehavior-
# Sanitizer in build-robust-fuzz/; every regression input under
# fuzz/regressions/ is replayed, then each target is fuzzed for FUZZ_SECONDS
# (default 60) on top of its seeds and the regression inputs, four targets
# at a time. The stage fails when a regression input fails or a run finds a
# crash, leak, hang or failed check; the summary gives executions and
# coverage per target. (The -D_GLIBCXX_ASSERTIONS build, clang-tidy and
# cppcheck are the analysis stage's, .ci/analysis.sh.)
# Usage: [FUZZ_SECONDS=s] .ci/robustness.sh [--install-deps]
set -uo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--install-deps" ]; then
  ./install-deps.sh || exit 1
fi
started=$SECONDS
fuzz/run.sh -t "${FUZZ_SECONDS:-60}" -j 4 -b build-robust-fuzz
status=$?
echo "=== robustness: done in $((SECONDS - started)) s"
exit $status
