#!/usr/bin/env bash
# Builds the demo program and the merix tool (Release, in build-demo/), runs
# the demo in a fresh temporary directory, then shows its database with
# `merix info`, `merix dump --order 0 --format table` and `merix check`. The
# files are left there for a look.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

bash scripts/deps.sh

gen=()
[[ -f build-demo/CMakeCache.txt ]] || gen=(-G Ninja)
cmake -S . -B build-demo "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DMERIX_BUILD_TESTS=OFF -DMERIX_BUILD_EXAMPLES=ON
cmake --build build-demo -j "$(nproc)" --target merix_demo merix_tool

demo="$root/build-demo/examples/merix_demo"
merix="$root/build-demo/tools/merix/merix"
for program in "$demo" "$merix"; do
  if [[ ! -x "$program" ]]; then
    echo "demo: $program was not built" >&2
    exit 1
  fi
done

workdir=$(mktemp -d "${TMPDIR:-/tmp}/merix-demo-XXXXXX")
echo "demo: running in $workdir"
cd "$workdir"
"$demo"

# The same files through the command-line tool.
for args in "info PEOPLE.DB --index PEOPLE.IDX" \
  "dump PEOPLE.DB --index PEOPLE.IDX --order 0 --format table" \
  "check PEOPLE.DB --index PEOPLE.IDX"; do
  echo
  echo "\$ merix $args"
  # shellcheck disable=SC2086
  "$merix" $args
done
echo
echo "demo: done; its files are in $workdir"
