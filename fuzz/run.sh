#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan), replays the
# regression inputs of each, then fuzzes each target for a bounded time on
# top of its seed corpus, several targets at once.
#
#   fuzz/run.sh [-t SECONDS] [-j PARALLEL] [-b BUILD_DIR] [-o WORK_DIR] [-m] [TARGET...]
#     -t  fuzzing time per target (default 60; 0 = only replay the regressions)
#     -j  targets fuzzed at the same time (default 4)
#     -b  build directory (default build-fuzz)
#     -o  where corpora, crash artifacts and logs go (default BUILD_DIR/fuzz-work)
#     -m  32-bit targets (-m32), where size arithmetic has only 32 bits
#     TARGET  load feed info roundtrip library encode (default: all)
#
# Exit status 0 when every regression input passes and no run found a
# crash, leak, hang (10 s per input) or failed check; the summary lists the
# executions and coverage of each run. New crash inputs are left in
# WORK_DIR/artifacts/TARGET/; copy the ones worth keeping to
# fuzz/regressions/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
parallel=4
build=build-fuzz
work=""
m32=()
while getopts "t:j:b:o:m" opt; do
  case "$opt" in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    b) build=$OPTARG ;;
    o) work=$OPTARG ;;
    m) m32=(-DFLT_M32=ON -DFLT_GTEST_SOURCE=/usr/src/googletest) ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(load feed info roundtrip library encode)
work=${work:-$build/fuzz-work}

echo "=== fuzz: configure and build in $build"
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -G Ninja -DFLT_FUZZ=ON -DFLT_FUZZ_COVERAGE=OFF -DFLT_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${m32[@]}" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
common=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
status=0

mkdir -p "$work"
echo "=== fuzz: regression inputs"
for t in "${targets[@]}"; do
  for input in fuzz/regressions/"$t"/*; do
    [ -f "$input" ] || continue
    log=$work/replay-$t-$(basename "$input").log
    if "$build/fuzz_$t" "${common[@]}" "$input" >"$log" 2>&1; then
      echo "pass  $t  $input"
    else
      echo "FAIL  $t  $input (log: $log)"
      grep -m 3 -E "fuzz check failed|ERROR:|runtime error" "$log" || true
      status=1
    fi
  done
done

if [ "$seconds" -gt 0 ]; then
  echo "=== fuzz: $seconds s per target, $parallel at a time"
  running=0
  for t in "${targets[@]}"; do
    mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
    # The library's target reads its input as fuzz_load does: it starts from
    # the same seeds and corpus.
    seeds=$t
    [ "$t" = library ] && seeds=load
    inputs=("fuzz/seeds/$seeds")
    [ -d "fuzz/corpus/$seeds" ] && inputs+=("fuzz/corpus/$seeds")
    [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
    "$build/fuzz_$t" "${common[@]}" -max_total_time="$seconds" \
      -artifact_prefix="$work/artifacts/$t/" "$work/corpus/$t" "${inputs[@]}" \
      >"$work/$t.log" 2>&1 &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true
  echo "=== fuzz: summary"
  for t in "${targets[@]}"; do
    log=$work/$t.log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
    crashes=$(find "$work/artifacts/$t" -type f | wc -l)
    if grep -qE "fuzz check failed|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error" "$log" ||
       [ "$crashes" -gt 0 ]; then
      echo "FAIL  $t: ${execs:-?} executions, ${cov:-no coverage line}, $crashes artifacts (log: $log)"
      grep -m 3 -E "fuzz check failed|ERROR:|runtime error|Test unit written" "$log" || true
      status=1
    else
      echo "ok    $t: ${execs:-?} executions, ${cov:-no coverage line}"
    fi
  done
fi
exit $status
