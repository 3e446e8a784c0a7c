#!/usr/bin/env bash
# Builds the demo program (Release, in build-demo/) and runs it in a fresh
# temporary directory, where the files it makes are left for a look.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

bash scripts/deps.sh

gen=()
[[ -f build-demo/CMakeCache.txt ]] || gen=(-G Ninja)
cmake -S . -B build-demo "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DMERIX_BUILD_TESTS=OFF -DMERIX_BUILD_EXAMPLES=ON
cmake --build build-demo -j "$(nproc)" --target merix_demo

demo="$root/build-demo/examples/merix_demo"
if [[ ! -x "$demo" ]]; then
  echo "demo: $demo was not built (is examples/demo.c there?)" >&2
  exit 1
fi

workdir=$(mktemp -d "${TMPDIR:-/tmp}/merix-demo-XXXXXX")
echo "demo: running in $workdir"
cd "$workdir"
"$demo"
echo "demo: done; its files are in $workdir"
