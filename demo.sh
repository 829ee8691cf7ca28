#!/usr/bin/env bash
# Installs what the build needs (as root, only when something is missing),
# builds jbigtool and runs it on the bundled fax page: encodes it as a JBIG
# file (one layer, then three), decodes it back, checks that the pixels are
# the same and prints the sizes, the compression ratio and the speed.
#   ./demo.sh
set -euo pipefail
cd "$(dirname "$0")"
sample=tests/data/fax-page-crop.pbm

packages=(cmake ninja-build g++ libpng-dev libgtest-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "=== installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  else
    echo "demo.sh: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
fi

echo "=== building jbigtool in build-demo/"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DFLT_BENCH=OFF > build-demo.log 2>&1 ||
  { cat build-demo.log >&2; exit 1; }
cmake --build build-demo --target jbigtool >> build-demo.log 2>&1 || { tail -n 40 build-demo.log >&2; exit 1; }
rm -f build-demo.log
tool=build-demo/jbigtool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

size() { stat -c %s "$1"; }
for layers in 0 3; do
  echo "=== encode --layers $layers $sample"
  "$tool" -v encode --layers "$layers" "$sample" "$work/page.jbg" 2>&1
  "$tool" -v decode "$work/page.jbg" "$work/page.pbm" 2>&1
  if cmp -s "$sample" "$work/page.pbm"; then same="identical"; else same="DIFFERENT"; fi
  in=$(size "$sample") out=$(size "$work/page.jbg")
  echo "input $in bytes, JBIG $out bytes, ratio $(awk "BEGIN { printf \"%.1f\", $in / $out }"):1, decoded image $same"
  "$tool" sizes "$work/page.jbg" | sed 's/^/  layer size /'
  [ "$same" = identical ] || exit 1
done
