#!/usr/bin/env bash
# Builds the library in three configurations (Release), runs workload W in
# each, the micro-benchmarks once, and draws docs/perf.png.
#
#   default            the library as shipped: positioned I/O, lists in memory
#   no-cache           -DMERIX_NO_LIST_CACHE=ON: every walk reads the file
#   plain-io-no-cache  also -DMERIX_PLAIN_IO=ON: a seek and a read per node
#
# Results go to bench-results/ (JSON and the printed tables), the figure to
# docs/perf.png, its tables to bench-results/summary.md.
#
# The default build runs SQLite beside it in the same run. The two
# straightforward builds walk every list from the file, which makes the
# load quadratic in n, so they are kept affordable: above 1,000 records
# their databases are written by the whole-file index builder and only the
# last 100 inserts are timed, and each read operation stops after 10
# seconds (the calls made are reported).
#
# Environment: MERIX_BENCH_BUILD_ROOT (where the build-bench-* trees go,
# default the checkout), MERIX_BENCH_SIZES (default 1000,10000,100000),
# MERIX_BENCH_REPEAT (runs of the default build, median taken; default 3),
# MERIX_BENCH_DIR (where the databases are made; default $TMPDIR or /tmp).
#
#   bash scripts/bench.sh held [held_bench options]
# builds only the default tree and runs bench/held_bench on one core
# (MERIX_BENCH_CPU, default 1): the files held open, shared by several
# processes, the first call of a fresh process, against SQLite and `cat`.
# Its table goes to bench-results/held.txt. Options after `held` go to the
# program (e.g. --sizes 100000,1000000 --turns 50); the default is
# --sizes 100000 --repeat $MERIX_BENCH_REPEAT. MERIX_BENCH_JOBS bounds the
# build's jobs (default: every core).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

bash scripts/deps.sh

if [[ "${1:-}" == held ]]; then
  shift
  dir=${MERIX_BENCH_BUILD_ROOT:-$root}/build-bench-default
  gen=()
  [[ -f "$dir/CMakeCache.txt" ]] || gen=(-G Ninja)
  cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DMERIX_BUILD_BENCH=ON \
    -DMERIX_BUILD_TESTS=OFF -DMERIX_BUILD_EXAMPLES=OFF -DMERIX_SANITIZE=OFF \
    -DMERIX_NO_LIST_CACHE=OFF -DMERIX_PLAIN_IO=OFF >/dev/null
  cmake --build "$dir" -j "${MERIX_BENCH_JOBS:-$(nproc)}" --target held_bench
  mkdir -p bench-results
  args=("$@")
  [[ ${#args[@]} -gt 0 ]] || args=(--sizes 100000 --repeat "${MERIX_BENCH_REPEAT:-3}")
  [[ -n "${MERIX_BENCH_DIR:-}" ]] && args+=(--dir "$MERIX_BENCH_DIR")
  taskset -c "${MERIX_BENCH_CPU:-1}" "$dir/bench/held_bench" "${args[@]}" | tee bench-results/held.txt
  exit 0
fi

# The figure is drawn with matplotlib (Debian's python3-matplotlib).
python=""
for p in python3 /usr/bin/python3; do
  if command -v "$p" >/dev/null && "$p" -c 'import matplotlib' 2>/dev/null; then
    python=$p
    break
  fi
done
if [[ -z "$python" ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    echo "bench: installing python3-matplotlib"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends python3-matplotlib ||
      { apt-get update && apt-get install -y --no-install-recommends python3-matplotlib; }
    python=/usr/bin/python3
  else
    echo "bench: python3-matplotlib is missing (sudo apt-get install python3-matplotlib)" >&2
    exit 1
  fi
fi

build_root=${MERIX_BENCH_BUILD_ROOT:-$root}
sizes=${MERIX_BENCH_SIZES:-1000,10000,100000}
repeat=${MERIX_BENCH_REPEAT:-3}
results=$root/bench-results
mkdir -p "$results"
dir_args=()
[[ -n "${MERIX_BENCH_DIR:-}" ]] && dir_args=(--dir "$MERIX_BENCH_DIR")

build() {
  local dir=$build_root/build-bench-$1
  shift
  local gen=()
  [[ -f "$dir/CMakeCache.txt" ]] || gen=(-G Ninja)
  cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DMERIX_BUILD_BENCH=ON \
    -DMERIX_BUILD_TESTS=OFF -DMERIX_BUILD_EXAMPLES=OFF -DMERIX_SANITIZE=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target workload_bench micro_index
}

echo "== build: default, no-cache, plain-io-no-cache (Release)"
build default -DMERIX_NO_LIST_CACHE=OFF -DMERIX_PLAIN_IO=OFF
build nocache -DMERIX_NO_LIST_CACHE=ON -DMERIX_PLAIN_IO=OFF
build plain -DMERIX_NO_LIST_CACHE=ON -DMERIX_PLAIN_IO=ON

echo "== seeded files against inserted ones"
"$build_root/build-bench-default/bench/workload_bench" --check-seed "${dir_args[@]}"

echo "== workload W: default build and SQLite ($repeat runs)"
"$build_root/build-bench-default/bench/workload_bench" --sizes "$sizes" --repeat "$repeat" \
  "${dir_args[@]}" --json "$results/workload-default.json" | tee "$results/workload-default.txt"

for c in nocache:no-cache plain:plain-io-no-cache; do
  echo "== workload W: ${c#*:} build"
  "$build_root/build-bench-${c%%:*}/bench/workload_bench" --sizes "$sizes" --no-sqlite \
    --load-limit 1000 --load-sample 100 --budget 10 "${dir_args[@]}" \
    --json "$results/workload-${c#*:}.json" | tee "$results/workload-${c#*:}.txt"
done

echo "== micro-benchmarks (default build)"
"$build_root/build-bench-default/bench/micro_index" --benchmark_out="$results/micro-index.json" \
  --benchmark_out_format=json | tee "$results/micro-index.txt"

echo "== figure"
"$python" scripts/plot_bench.py "$results" docs/perf.png
