#!/usr/bin/env bash
# The 32-bit Windows build in CI: installs the mingw-w64 cross compiler and
# Wine (as root, when missing), cross-builds fltjbig.dll, hostkrn.dll, the
# unit tests and the round trip into build-win32/, checks the DLL's exports,
# imports and sections (win32/check-dll.sh, also part of the build), and
# runs the tests and the corpus round trip under Wine.
#
#   win32/ci.sh [--no-wine]
#     --no-wine  build and check only (no Wine install, no test run)
#
# Without Wine (not installable, or --no-wine) the export and import checks
# still run and the script says why the tests did not.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FLT_WIN32_BUILD:-build-win32}
jobs=$(nproc 2>/dev/null || echo 2)
want_wine=1
[ "${1:-}" = "--no-wine" ] && want_wine=0

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
as_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "win32/ci.sh: $* needs root" >&2
    return 1
  fi
}
export DEBIAN_FRONTEND=noninteractive

# ---- Toolchain ----
started=$SECONDS
missing=()
for p in g++-mingw-w64-i686 cmake ninja-build googletest; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -ne 0 ]; then
  as_root "installing ${missing[*]}"
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
echo "=== win32: toolchain ready in $((SECONDS - started)) s"

# ---- Wine (i386) ----
wine_reason=""
if [ $want_wine -eq 0 ]; then
  wine_reason="--no-wine was given"
elif ! command -v wine >/dev/null 2>&1 || ! installed wine32:i386; then
  started=$SECONDS
  if [ "$(id -u)" -ne 0 ]; then
    wine_reason="Wine is not installed and installing it needs root"
  elif ! { dpkg --add-architecture i386 && apt-get update &&
           apt-get install -y wine wine32; }; then
    wine_reason="apt-get could not install wine and wine32 (i386)"
  fi
  echo "=== win32: Wine install took $((SECONDS - started)) s"
fi
if [ -z "$wine_reason" ] && ! command -v wine >/dev/null 2>&1; then
  wine_reason="no wine program after the install"
fi

# ---- Build (check-dll.sh runs as part of it) ----
started=$SECONDS
cmake -S win32 -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/win32/toolchain-i686-mingw.cmake"
# The DLLs and their checks first, so that they report even when a test
# program does not build.
cmake --build "$build" -j "$jobs" --target fltjbig hostkrn check_dll
du -b "$build/fltjbig.dll" "$build/hostkrn.dll" | awk '{ printf "=== win32: %s %d bytes\n", $2, $1 }'
# Then everything; a test program that does not build fails CI, but only
# after the rest has been built and run.
build_status=0
cmake --build "$build" -j "$jobs" -- -k 0 || build_status=$?
echo "=== win32: build and DLL checks done in $((SECONDS - started)) s"

# ---- Tests under Wine ----
if [ -n "$wine_reason" ]; then
  echo "=== win32: unit tests and round trip NOT run under Wine: $wine_reason"
  echo "=== win32: the export, import and section checks of fltjbig.dll passed"
else
  started=$SECONDS
  test_status=0
  ctest --test-dir "$build" --output-on-failure -j "$jobs" || test_status=$?
  echo "=== win32: tests under Wine done in $((SECONDS - started)) s"
  [ $test_status -eq 0 ] || { echo "=== win32: tests FAILED" >&2; exit $test_status; }
fi
if [ $build_status -ne 0 ]; then
  echo "=== win32: some targets did not build (see above)" >&2
  exit $build_status
fi
echo "=== win32: all passed"
