#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds a program against the
# installed package, once with find_package and once with pkg-config; runs
# both and the installed jbigtool.
#   install_and_consume.sh BUILD_DIR WORK_DIR CXX "EXTRA_FLAGS" SAMPLE.pbm
set -euo pipefail
build=$1 work=$2 cxx=$3 flags=$4 sample=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log"
for f in include/fltjbig/host/host_api.h include/fltjbig/filter/entry_points.h bin/jbigtool \
         share/man/man1/jbigtool.1; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

# find_package
cmake -S "$here/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      > "$work/consumer-configure.log"
cmake --build "$work/cmake-build" > "$work/consumer-build.log"
"$work/cmake-build/consumer"

# pkg-config
pcdir=$(dirname "$(find "$prefix" -name fltjbig.pc | head -n 1)")
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir fltjbig)
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags "$here/consumer/main.cpp" -o "$work/consumer-pc" \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs fltjbig) -Wl,-rpath,"$libdir"
"$work/consumer-pc"

# The installed tool finds its libraries by itself.
"$prefix/bin/jbigtool" --version
"$prefix/bin/jbigtool" encode --layers 3 "$sample" "$work/sample.jbg"
"$prefix/bin/jbigtool" decode "$work/sample.jbg" "$work/sample.pbm"
cmp "$sample" "$work/sample.pbm"
echo "install and consume: ok"
