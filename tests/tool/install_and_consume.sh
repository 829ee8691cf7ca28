#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds the README's library
# example against the installed package, once with find_package (the
# README's CMakeLists.txt and main.cpp, taken from the README itself) and
# once with pkg-config; runs it on a good, a truncated, a foreign and a
# missing file, and runs the installed jbigtool.
#   install_and_consume.sh BUILD_DIR WORK_DIR CXX "EXTRA_FLAGS" SAMPLE.pbm README.md
set -euo pipefail
build=$1 work=$2 cxx=$3 flags=$4 sample=$5 readme=$6
rm -rf "$work"
mkdir -p "$work/example"
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log"
libdir=$(dirname "$(find "$prefix" -name 'libjbigcodec.so.1' | head -n 1)")
for f in include/jbigcodec/jbigcodec.h bin/jbigtool share/man/man1/jbigtool.1; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -e "$libdir/libjbigcodec.so.1" ] || { echo "not installed: libjbigcodec.so.1"; exit 1; }
soname=$(objdump -p "$libdir/libjbigcodec.so.1" | awk '/SONAME/ {print $2}')
[ "$soname" = "libjbigcodec.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }
if find "$prefix" -name 'libhostkrn*' -o -name 'host_api.h' | grep -q .; then
  echo "the test kernel was installed"; exit 1
fi

# The README's example: the first ```cmake and ```cpp blocks of its library section.
awk '/^## The library/ {inside = 1} inside && /^```cmake$/ {take = 1; next}
     take && /^```$/ {exit} take {print}' "$readme" > "$work/example/CMakeLists.txt"
awk '/^## The library/ {inside = 1} inside && /^```cpp$/ {take = 1; next}
     take && /^```$/ {exit} take {print}' "$readme" > "$work/example/main.cpp"
grep -q 'add_executable(example main.cpp)' "$work/example/CMakeLists.txt" || { echo "no CMake example in the README"; exit 1; }
grep -q 'decodeFile' "$work/example/main.cpp" || { echo "no C++ example in the README"; exit 1; }

cmake -S "$work/example" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      > "$work/example-configure.log"
cmake --build "$work/cmake-build" > "$work/example-build.log"

pcdir=$(dirname "$(find "$prefix" -name jbigcodec.pc | head -n 1)")
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags "$work/example/main.cpp" -o "$work/example-pc" \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs jbigcodec) -Wl,-rpath,"$libdir"

# The installed tool finds its library by itself.
"$prefix/bin/jbigtool" --version
"$prefix/bin/jbigtool" encode --layers 3 "$sample" "$work/sample.jbg"
"$prefix/bin/jbigtool" decode "$work/sample.jbg" "$work/sample.pbm"
cmp "$sample" "$work/sample.pbm"

size=$(head -c 64 "$sample" | awk 'NR == 2 {print $1 "x" $2; exit}')
head -c 200 "$work/sample.jbg" > "$work/truncated.jbg"
printf 'P4\n8 8\n........' > "$work/not-jbig.jbg"
for example in "$work/cmake-build/example" "$work/example-pc"; do
  out=$(LD_LIBRARY_PATH="$libdir" "$example" "$work/sample.jbg")
  [ "$out" = "$size" ] || { echo "$example printed '$out', not '$size'"; exit 1; }
  for bad in truncated.jbg not-jbig.jbg missing.jbg; do
    if LD_LIBRARY_PATH="$libdir" "$example" "$work/$bad" > "$work/out.txt" 2> "$work/err.txt"; then
      echo "$example succeeded on $bad"; exit 1
    fi
    [ -s "$work/err.txt" ] || { echo "$example said nothing about $bad"; exit 1; }
    echo "$bad: $(cat "$work/err.txt")"
  done
done
echo "install and consume: ok"
