#!/usr/bin/env bash
# ThreadSanitizer stage: builds the module, the stand-in kernel, GoogleTest
# and the threaded tests with -fsanitize=thread (FLT_TSAN) in build-tsan and
# runs them. Any data race makes the run fail.
#   tests/tsan.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-tsan}"

gtest_args=()
# GoogleTest compiled with the same instrumentation when its source is here.
if [ -f /usr/src/googletest/CMakeLists.txt ]; then
  gtest_args=(-DFLT_GTEST_SOURCE=/usr/src/googletest)
fi
cmake -S "$here" -B "$build" -G Ninja -DFLT_BENCH=OFF -DFLT_TSAN=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${gtest_args[@]}" >/dev/null
cmake --build "$build" --target test_concurrency test_host jbigtool

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Some kernels randomise mmap addresses beyond what ThreadSanitizer maps;
# run without address randomisation where setarch allows it.
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi

start=$(date +%s)
"${run[@]}" "$build/test_concurrency"
"${run[@]}" "$build/test_host" --gtest_filter='*Parallel*'
# The tool's worker pool: a batch encode and decode of the corpus on 8 threads.
corpus="$here/tests/data/corpus"
work="$(mktemp -d "${TMPDIR:-/tmp}/jbig-tsan.XXXXXX")"
trap 'rm -rf "$work"' EXIT
inputs=()
for f in "$corpus"/*.pbm "$corpus"/*.pgm "$corpus"/*.ppm; do
  case "$(basename "$f")" in syn_7x9*|syn_65535x3*) continue ;; esac  # refused: under 8 x 8
  [ -e "$f" ] && inputs+=("$f")
done
[ ${#inputs[@]} -ge 8 ] || { echo "tsan: $corpus: expected the 8 storable corpus images, found ${#inputs[@]}" >&2; exit 1; }
"${run[@]}" "$build/jbigtool" -v encode -j 8 --outdir "$work/jbg" "${inputs[@]}"
"${run[@]}" "$build/jbigtool" -v decode -j 8 --outdir "$work/pnm" "$work"/jbg/*.jbg
echo "tsan: passed in $(( $(date +%s) - start )) s"
