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
# The tests are asked for by name: a tree configured for installing alone
# (MERIX_BUILD_TESTS=OFF, as the README's install recipe does) gets them.
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIX_SANITIZE=OFF -DMERIX_BUILD_TESTS=ON \
  -DMERIX_BUILD_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3
run_tests build

# The Python package, built from the plain build (the extension is not built
# with sanitizers) and installed into a venv that sees Debian's packages.
echo "== python: package in build/pyvenv, pytest"
MERIX_CMAKE_BUILD_DIR="$PWD/build" bash scripts/python-install.sh build/pyvenv
set +e
(cd python/tests && MERIX_SQLITE_EXTENSION="$PWD/../../build/sqlite/merix_sqlite.so" \
  ../../build/pyvenv/bin/python -m pytest -q -p no:cacheprovider)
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
  configure build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIX_SANITIZE=ON -DMERIX_BUILD_TESTS=ON \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g"
  (
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    run_tests build-asan
  )
fi

# The build that never keeps lists in memory: every walk reads the file. The
# equivalence tests compare the two inside one build; this one shows that the
# engine stands without the copy at all. MERIX_SKIP_NOCACHE=1 leaves it out.
if [[ "${MERIX_SKIP_NOCACHE:-0}" == 1 ]]; then
  echo "== build without the in-memory lists skipped (MERIX_SKIP_NOCACHE=1)"
else
  echo "== build-nocache: MERIX_NO_LIST_CACHE=ON"
  configure build-nocache -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIX_NO_LIST_CACHE=ON -DMERIX_BUILD_TESTS=ON \
    -DMERIX_BUILD_PYTHON=OFF -DMERIX_BUILD_SQLITE=OFF
  run_tests build-nocache
fi

# A short run of each fuzz harness (fuzz/), when clang++ links libFuzzer;
# MERIX_SKIP_FUZZ=1 leaves it out. The kept inputs and seeds are replayed by
# fuzz_replay_test in the builds above either way.
fuzzer_links() {
  command -v clang++ >/dev/null || return 1
  local probe
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
    >"$probe/p.cpp"
  clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1
  local rc=$?
  rm -rf "$probe"
  return $rc
}
if [[ "${MERIX_SKIP_FUZZ:-0}" != 1 ]] && fuzzer_links; then
  echo "== build-fuzz: libFuzzer smoke (${MERIX_FUZZ_SMOKE_SECONDS:-15} s a harness)"
  configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIX_FUZZ=ON -DMERIX_BUILD_SQLITE=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DMERIX_BUILD_TESTS=OFF -DMERIX_BUILD_EXAMPLES=OFF
  cmake --build build-fuzz -j "$jobs"
  smoke=$(mktemp -d)
  for bin in build-fuzz/fuzz/fuzz_*; do
    [[ -x "$bin" && -f "$bin" ]] || continue
    h=$(basename "$bin")
    mkdir -p "$smoke/$h"
    echo "-- $h"
    # New inputs go to the scratch directory; the seeds stay as they are.
    # Absolute paths: the harness changes into a directory of its own.
    "$bin" -max_total_time="${MERIX_FUZZ_SMOKE_SECONDS:-15}" -timeout=10 -rss_limit_mb=2048 \
      -max_len=20000 -print_final_stats=1 -artifact_prefix="$smoke/$h-" \
      "$smoke/$h" "$PWD/fuzz/corpus/$h" 2>"$smoke/$h.log" ||
      { tail -50 "$smoke/$h.log"; echo "fuzz smoke: $h found something (inputs in $smoke)"; exit 1; }
    grep -E '^stat::number_of_executed_units|^#[0-9]+ +DONE' "$smoke/$h.log" | tail -2
  done
  rm -rf "$smoke"
else
  echo "== fuzz smoke skipped (no clang++ with libFuzzer, or MERIX_SKIP_FUZZ=1)"
fi

if [[ "$windows" == 1 ]]; then
  echo "== windows: MinGW-w64 cross builds, export checks, tests under wine"
  bash scripts/test-windows.sh
fi
