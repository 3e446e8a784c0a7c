#!/usr/bin/env bash
# Fuzzes one harness of fuzz/ (libFuzzer, ASan + UBSan, clang++ needed).
#   scripts/fuzz.sh HARNESS SECONDS [WORKERS] [libFuzzer flags...]
# HARNESS is fuzz_files, fuzz_calls or fuzz_parsers. Builds build-fuzz/ when
# needed; works in fuzz-out/HARNESS/ (outside git): corpus/ starts from the
# seeds of fuzz/corpus/HARNESS, findings land in artifacts/, the log in
# log-TIME.txt. WORKERS > 1 runs libFuzzer's fork mode with that many
# processes, going on past findings; WORKERS = 1 stops at the first one
# (time to first finding). Each input has 3 s (-timeout): a walk that does
# not end or a call waiting on a lock of its own process is a finding.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

harness=${1:?harness}
seconds=${2:?seconds}
workers=${3:-1}
shift $(( $# >= 3 ? 3 : $# ))

if [[ ! -x build-fuzz/fuzz/$harness || -n "${MERIX_FUZZ_REBUILD:-}" ]]; then
  [[ -f build-fuzz/CMakeCache.txt ]] || CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIX_FUZZ=ON -DMERIX_BUILD_TESTS=OFF \
    -DMERIX_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build build-fuzz -j 4 --target "$harness" >/dev/null
fi

out=$root/fuzz-out/${MERIX_FUZZ_OUT:-$harness}
mkdir -p "$out/corpus" "$out/artifacts"
log=$out/log-$(date -u +%Y%m%dT%H%M%S).txt
# A copy of the program: fork mode starts it again for every job, and a
# rebuild meanwhile must not change what this run fuzzes.
bin=$out/$harness.bin
cp "build-fuzz/fuzz/$harness" "$bin"
flags=(-timeout=3 -rss_limit_mb=2048 -max_total_time="$seconds" -print_final_stats=1
       -artifact_prefix="$out/artifacts/")
[[ "$harness" == fuzz_files ]] && flags+=(-max_len=20000)
if (( workers > 1 )); then
  flags+=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
fi
echo "fuzz: $harness for $seconds s, $workers worker(s); log $log"
start=$(date +%s)
set +e
"$bin" "${flags[@]}" "$@" "$out/corpus" "$root/fuzz/corpus/$harness" >"$log" 2>&1
rc=$?
set -e
echo "fuzz: exit $rc after $(( $(date +%s) - start )) s"
grep -E '^#[0-9]+' "$log" | tail -1 || true
grep -E 'SUMMARY|ERROR: libFuzzer|disagree' "$log" | sort | uniq -c | head || true
exit 0
