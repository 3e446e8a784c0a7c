#!/usr/bin/env bash
# Cross builds for Windows with MinGW-w64 and checks them:
#  * build-win64/ (x86_64) and build-win32/ (i686), or $MERIX_WIN64_DIR and
#    $MERIX_WIN32_DIR: merix.dll, with its
#    export table checked against src/merix.def (names and ordinals);
#    the command-line tool is not built there (it needs iconv, libcsv and
#    SQLite built for the target, which Debian does not ship for MinGW);
#  * in build-win64/, when wine is installed and MERIX_WINDOWS_RUN is not 0:
#    the test suites, the C API test, the examples and the export check run
#    through ctest, the programs under wine (cmake/wine-run.sh).
# The i686 programs are not run: Debian's wine for amd64 runs 64-bit
# programs only (32-bit ones need the i386 architecture and wine32).
#
# Uses a fresh wine prefix in a temporary directory, removed at the end,
# and no display.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
jobs=$(nproc)

configure() {
  local dir=$1
  shift
  local gen=()
  [[ -f "$dir/CMakeCache.txt" ]] || gen=(-G Ninja)
  cmake -S . -B "$dir" "${gen[@]}" "$@"
}

run_wine=${MERIX_WINDOWS_RUN:-1}
if [[ "$run_wine" == 1 ]] && ! command -v wine >/dev/null; then
  echo "== windows: wine not found; building and checking exports only"
  run_wine=0
fi

if [[ "$run_wine" == 1 ]]; then
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/merix-wine-XXXXXX")
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  }
  trap cleanup EXIT
  start=$SECONDS
  # One server for the whole run instead of one per program.
  wineserver -p
  wineboot -i >/dev/null 2>&1
  echo "== windows: wine prefix $WINEPREFIX ready in $((SECONDS - start)) s"
fi

for target in x86_64 i686; do
  case $target in
    x86_64) dir=${MERIX_WIN64_DIR:-build-win64} ;;
    i686) dir=${MERIX_WIN32_DIR:-build-win32} ;;
  esac
  objdump=$target-w64-mingw32-objdump
  tests=OFF
  [[ $target == x86_64 && "$run_wine" == 1 ]] && tests=ON

  echo "== $dir: MinGW-w64 $target (tests $tests)"
  start=$SECONDS
  configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$target.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIX_BUILD_TESTS=$tests -DMERIX_BUILD_EXAMPLES=ON \
    -DMERIX_BUILD_TOOLS=OFF
  cmake --build "$dir" -j "$jobs"
  echo "== $dir: built in $((SECONDS - start)) s"
  bash scripts/check-dll-exports.sh "$dir/bin/merix.dll" src/merix.def "$objdump"

  if [[ $tests == ON ]]; then
    start=$SECONDS
    # Under load, wine now and then fails to start a program: it exits at
    # once, before the program prints anything. Such a test is run again
    # (up to twice); a test that fails on its own code fails every time.
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --repeat until-pass:3
    echo "== $dir: tests under wine in $((SECONDS - start)) s"
  fi
done
