#!/usr/bin/env bash
# Builds and runs every test: once in build/ (RelWithDebInfo), then, unless
# MERIX_SKIP_SANITIZE=1, again in build-asan/ with AddressSanitizer and
# UBSan (asserts live there: -O1 without NDEBUG). With MERIX_WINDOWS=1 (the
# default when CI=true) also the Windows cross builds, their export checks
# and the suite under wine (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

windows=${MERIX_WINDOWS:-}
if [[ -z "$windows" ]]; then
  windows=0
  [[ "${CI:-}" == true ]] && windows=1
fi

bash scripts/deps.sh
if [[ "$windows" == 1 ]]; then bash scripts/deps.sh windows; fi

jobs=$(nproc)

# configure DIR ARGS...: picks Ninja for a new build tree; an existing tree
# keeps the generator it was made with.
configure() {
  local dir=$1
  shift
  local gen=()
  [[ -f "$dir/CMakeCache.txt" ]] || gen=(-G Ninja)
  cmake -S . -B "$dir" "${gen[@]}" "$@"
}

run_tests() {
  local dir=$1
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}

echo "== build: RelWithDebInfo"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIX_SANITIZE=OFF \
  -DMERIX_BUILD_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3
run_tests build

# The Python package, built from the plain build (the extension is not built
# with sanitizers) and installed into a venv that sees Debian's packages.
echo "== python: package in build/pyvenv, pytest"
MERIX_CMAKE_BUILD_DIR="$PWD/build" bash scripts/python-install.sh build/pyvenv
set +e
(cd python/tests && ../../build/pyvenv/bin/python -m pytest -q -p no:cacheprovider)
rc=$?
set -e
if [[ $rc -eq 5 ]]; then
  echo "python: pytest collected no tests" >&2
  exit 1
elif [[ $rc -ne 0 ]]; then
  exit $rc
fi

if [[ "${MERIX_SKIP_SANITIZE:-0}" == 1 ]]; then
  echo "== sanitizers skipped (MERIX_SKIP_SANITIZE=1)"
else
  echo "== build-asan: AddressSanitizer + UBSan"
  configure build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIX_SANITIZE=ON \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g"
  (
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    run_tests build-asan
  )
fi

if [[ "$windows" == 1 ]]; then
  echo "== windows: MinGW-w64 cross builds, export checks, tests under wine"
  bash scripts/test-windows.sh
fi
