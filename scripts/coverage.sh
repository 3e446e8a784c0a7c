#!/usr/bin/env bash
# Line and branch coverage of the library (src/) by the whole test suite:
# a gcc --coverage build in build-cov/ (Debug, -O0, so lines and branches
# map onto the source), every ctest test, then gcovr. Prints the summary and
# the branches no test takes, per file (gcovr's "Missing" column: line
# numbers); the reports stay in build-cov/coverage-*.txt. Not part of CI.
#   scripts/coverage.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

dir=${1:-build-cov}
jobs=${MERIX_COVERAGE_JOBS:-4}
command -v gcovr >/dev/null || { echo "coverage: needs gcovr (apt-get install gcovr)" >&2; exit 2; }

gen=()
[[ -f "$dir/CMakeCache.txt" ]] || gen=(-G Ninja)
cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  "-DCMAKE_C_FLAGS=--coverage -DMERIX_COVERAGE" "-DCMAKE_CXX_FLAGS=--coverage -DMERIX_COVERAGE" \
  "-DCMAKE_EXE_LINKER_FLAGS=--coverage" "-DCMAKE_SHARED_LINKER_FLAGS=--coverage" \
  -DMERIX_SANITIZE=OFF -DMERIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
find "$dir" -name '*.gcda' -delete
# install_consumer builds a program of its own against the installed
# library, without the coverage runtime: left out.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -E '^install_consumer$' || echo "coverage: some tests failed (figures below still count what ran)"

# Branches the compiler adds for exception unwinding and branches no input
# can reach are left out of the branch figures.
common=(-r . --object-directory "$dir" --exclude-unreachable-branches --exclude-throw-branches)
all=(-f 'src/')
gcovr "${common[@]}" "${all[@]}" >"$dir/coverage-lines.txt" 2>/dev/null
gcovr "${common[@]}" "${all[@]}" -b >"$dir/coverage-branches.txt" 2>/dev/null
{
  echo "src/ (engine, reader, verifier, whole-file writers, layouts, encodings):"
  gcovr "${common[@]}" "${all[@]}" -s -o /dev/null 2>/dev/null | tail -3
  # The engine alone: what the 24 exported functions run on.
  echo "the engine (src/ without reader, verifier, bulk, node_table, layout*, text_encoding):"
  gcovr "${common[@]}" -f 'src/(filer|index|list_cache|merix|file|format|purge_journal|filer_purge|status|platform/)' \
    -s -o /dev/null 2>/dev/null | tail -3
} | tee "$dir/coverage-summary.txt"
echo
echo "Branches not taken (file, branches, taken, cover, lines holding them):"
cat "$dir/coverage-branches.txt"
