#!/usr/bin/env bash
# Thread-scaling curve of jbigtool's batch form: files per second and
# megapixels per second for 1, 2, 4 and 8 worker threads, encoding and
# decoding several copies of the test corpus (tests/data/corpus) in a
# temporary folder. Each point is the best of a few runs; the machine's load
# is printed before and after, since other work on the machine bends the
# curve.
#   bench/scaling.sh [--images DIR]... [BUILD_DIR]
#     --images DIR  also the PNM images of DIR (such as a larger collection)
# Environment: COPIES (copies of the corpus, default 16), RUNS (runs per
# point, default 3), THREADS (default "1 2 4 8"), CORPUS (default
# tests/data/corpus; empty: only the --images folders).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folders=()
while [ $# -gt 0 ]; do
  case "$1" in
    --images)
      [ $# -ge 2 ] || { echo "scaling: --images needs a folder" >&2; exit 2; }
      folders+=("$2"); shift 2 ;;
    -*) echo "usage: bench/scaling.sh [--images DIR]... [BUILD_DIR]" >&2; exit 2 ;;
    *) break ;;
  esac
done
build="${1:-$here/build-scaling}"
copies="${COPIES:-16}"
runs="${RUNS:-3}"
threads="${THREADS:-1 2 4 8}"
corpus="${CORPUS-$here/tests/data/corpus}"
[ -z "$corpus" ] || folders=("$corpus" "${folders[@]}")

cmake -S "$here" -B "$build" -G Ninja -DFLT_BENCH=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target jbigtool >/dev/null
tool="$build/jbigtool"

work="$(mktemp -d "${TMPDIR:-/tmp}/jbig-scaling.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/jbg"
# The corpus images the module stores (those under 8 x 8 in a layer are
# refused), each copied under distinct names.
n=0
for ((k = 0; k < ${#folders[@]}; k++)); do
  d="${folders[$k]}"
  [ -d "$d" ] || { echo "scaling: $d: no such folder" >&2; exit 1; }
  for f in "$d"/*.pbm "$d"/*.pgm "$d"/*.ppm "$d"/*.pnm; do
    [ -e "$f" ] || continue
    if ! "$tool" encode "$f" "$work/probe.jbg" 2>/dev/null; then continue; fi
    base="$(basename "$f")"
    for ((c = 0; c < copies; c++)); do
      cp "$f" "$work/in/f$k-c$c-$base"
    done
    n=$((n + 1))
  done
done
rm -f "$work/probe.jbg"
[ "$n" -gt 0 ] || { echo "scaling: no usable images in ${folders[*]}" >&2; exit 1; }
"$tool" encode --outdir "$work/jbg" "$work"/in/* >/dev/null
files=$(ls "$work/in" | wc -l)

# One run of: jbigtool -v COMMAND -j N --outdir DIR FILES...; prints
# "files/s Mpixel/s cpu-seconds". cpu-seconds is the run's user + system
# time: when it stays flat as N grows while the speed-up falls short, the
# threads were waiting for processors (other work on the machine), not for
# each other.
once() {
  local command="$1" threads="$2" out="$3"; shift 3
  local line f m c
  rm -rf "$out"
  TIMEFORMAT='%U %S'
  { time "$tool" -v "$command" -j "$threads" --outdir "$out" "$@" 2>"$work/err" >/dev/null; } 2>"$work/time"
  line="$(tail -n 1 "$work/err")"
  c="$(awk '{ print $1 + $2 }' "$work/time")"
  f="$(sed -n 's/.*: \([0-9.]*\) files\/s, \([0-9.]*\) Mpixel\/s.*/\1/p' <<<"$line")"
  m="$(sed -n 's/.*: \([0-9.]*\) files\/s, \([0-9.]*\) Mpixel\/s.*/\2/p' <<<"$line")"
  [ -n "$f" ] || { echo "scaling: unexpected output: $line" >&2; exit 1; }
  echo "$f $m $c"
}

echo "jbigtool batch scaling: $files files ($n images x $copies copies), best of $runs runs, $(nproc) processors"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for command in encode decode; do
  if [ "$command" = encode ]; then inputs=("$work"/in/*); else inputs=("$work"/jbg/*); fi
  # The thread counts take turns, run after run, so that a busy spell of
  # the machine falls on all of them alike; each point is its best run.
  declare -A top=()
  for ((r = 0; r < runs; r++)); do
    for t in $threads; do
      read -r f m c < <(once "$command" "$t" "$work/out" "${inputs[@]}")
      [ -n "${m:-}" ] || exit 1
      if [ -z "${top[$t]:-}" ] || awk -v a="$m" -v b="${top[$t]#* }" 'BEGIN { exit !(a > b + 0) }'; then
        top[$t]="$f $m $c"
      fi
    done
  done
  printf '\n%-7s %7s %9s %10s %9s %11s %7s %10s\n' "$command" threads "files/s" "Mpixel/s" speed-up "vs 0.8 x N" "CPU s" "CPUs busy"
  base=""
  for t in $threads; do
    read -r f m c <<<"${top[$t]}"
    [ -n "$base" ] || base="$m"
    awk -v t="$t" -v f="$f" -v m="$m" -v b="$base" -v c="$c" -v n="$files" 'BEGIN {
      s = m / b; printf "%-7s %7d %9.1f %10.1f %8.2fx %11s %7.2f %10.1f\n", "", t, f, m, s,
        (s >= 0.8 * t ? "ok" : "below"), c, c * f / n }'
  done
  unset top
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
