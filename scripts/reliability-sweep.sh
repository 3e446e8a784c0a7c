#!/usr/bin/env bash
# Kills and a full disk against the writing commands of the built tool.
#
#   scripts/reliability-sweep.sh [MERIX] [KILLS]
#
# Kill sweep: each writing command (import, purge, reindex, undelete,
# repair --count) is started KILLS times (default 40) on a fresh copy of a
# 20,000-record pair (27 MB) and killed with SIGKILL after a random delay within the
# time one whole run takes; then `merix recover` runs and both files must be
# byte-identical to the old pair or to the pair one whole run leaves, with
# nothing else in the directory.
#
# Full disk (root only, skipped otherwise): an 8 MB tmpfs holding a 2,000-record pair (2.8 MB), filled to 20
# levels below the pair's size; every command must exit 2 saying the disk
# is full, or succeed, and leave the old pair byte-identical (or the whole
# new one) with nothing else beside it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
M=$(realpath "${1:-build/tools/merix/merix}")
KILLS=${2:-40}
work=$(mktemp -d)
trap 'umount "$work/disk" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"

# The pair: N records with two keys.
make_base() {
  rm -rf base && mkdir base
  (
    cd base
    "$M" create P.DB --size 32 --index P.IDX --key 0:0:str:Name:0:24 --key 1:0:i32:N:24:10 >/dev/null
    { echo Name,N; for i in $(seq 1 "$1"); do echo "name$((i * 7919 % 20011)),$i"; done; } > in.csv
    "$M" import P.DB --index P.IDX in.csv --layout Name:str:0:24,N:i32:24 >/dev/null
    { echo Name,N; for i in $(seq 1 500); do echo "more$i,$i"; done; } > more.csv
  )
}
make_base 20000
commands=(
  "import P.DB --index P.IDX $work/base/more.csv --layout Name:str:0:24,N:i32:24"
  "purge P.DB --index P.IDX"
  "reindex P.DB --index P.IDX"
  "undelete P.DB 2 --index P.IDX"
  "repair --count P.DB"
)
# Each run starts from the same damaged copy: record 2 deleted (its slot's
# mark, and the header counts one deletion), one node key changed (the
# rebuild mends it), and, for repair --count, a count the file disagrees
# with.
prepare() {
  cp base/P.DB base/P.IDX "$1"/
  python3 - "$1" "$2" <<'EOF'
import struct, sys
d = sys.argv[1]
db = bytearray(open(d + "/P.DB", "rb").read())
db[300 + 37] = 0x2A
struct.pack_into("<i", db, 84, 1)
if sys.argv[2] == "repair":
    struct.pack_into("<i", db, 80, 19990)
open(d + "/P.DB", "wb").write(db)
idx = bytearray(open(d + "/P.IDX", "rb").read())
idx[1790 + 20] ^= 0x20
open(d + "/P.IDX", "wb").write(idx)
EOF
}
sum() { cat "$1"/P.DB "$1"/P.IDX | sha256sum | cut -c1-16; }

printf '%-14s %6s %6s %6s %6s %8s\n' command kills old new mixed stray
for c in "${commands[@]}"; do
  rm -rf old new run
  mkdir old new
  prepare old "${c%% *}"
  prepare new "${c%% *}"
  start=$(date +%s%N)
  (cd new && "$M" $c >/dev/null 2>&1)
  whole=$((($(date +%s%N) - start) / 1000))  # microseconds of one run
  o=$(sum old) n=$(sum new)
  ko=0 kn=0 km=0 ks=0
  for _ in $(seq 1 "$KILLS"); do
    rm -rf run && mkdir run && prepare run "${c%% *}"
    (cd run && exec "$M" $c >/dev/null 2>&1) &
    pid=$!
    sleep "0.$(printf '%06d' $((RANDOM * RANDOM % (whole + 1))))"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    (cd run && "$M" recover P.DB --index P.IDX >/dev/null 2>&1) || true
    s=$(sum run)
    if [[ $s == "$o" ]]; then ko=$((ko + 1)); elif [[ $s == "$n" ]]; then kn=$((kn + 1)); else km=$((km + 1)); fi
    [[ $(ls run | wc -l) == 2 ]] || ks=$((ks + 1))
  done
  printf '%-14s %6d %6d %6d %6d %8d\n' "${c%% *}" "$KILLS" "$ko" "$kn" "$km" "$ks"
done

if [[ $(id -u) != 0 ]]; then
  echo "full disk: skipped (mounting a tmpfs needs root)"
  exit 0
fi
make_base 2000  # 2.8 MB: a purge's copy fits beside it in 8 MB
mkdir disk
mount -t tmpfs -o size=8m tmpfs disk
printf '%-14s %6s %6s %6s %8s %8s\n' command levels full ok damaged stray
for c in "${commands[@]}"; do
  full=0 ok=0 bad=0 stray=0
  for level in $(seq 0 19); do
    rm -rf disk/* && mkdir disk/p && prepare disk/p "${c%% *}"
    o=$(sum disk/p)
    # Leave between 0 and about 3.8 MB free.
    avail=$(df -B1 --output=avail disk | tail -1)
    fill=$((avail - level * 200000))
    ((fill > 0)) && head -c "$fill" /dev/zero > disk/fill 2>/dev/null || true
    set +e
    err=$(cd disk/p && "$M" $c 2>&1 >/dev/null)
    rc=$?
    set -e
    if ((rc == 0)); then ok=$((ok + 1)); elif [[ $err == *"disk is full"* ]]; then full=$((full + 1)); else echo "  level $level: $err" >&2; fi
    rm -f disk/fill
    if ((rc != 0)) && [[ $(sum disk/p) != "$o" ]]; then bad=$((bad + 1)); fi
    [[ $(ls disk/p | wc -l) == 2 ]] || stray=$((stray + 1))
  done
  printf '%-14s %6d %6d %6d %8d %8d\n' "${c%% *}" 20 "$full" "$ok" "$bad" "$stray"
done
