#!/usr/bin/env bash
# check-dll-exports.sh DLL DEF [OBJDUMP]
# Reads the export table of DLL with objdump -p and compares it with the
# EXPORTS of DEF: every name there must be exported under that name (no
# decoration) at that ordinal, and nothing else may be exported, by name or
# by ordinal alone. Prints the differences and exits 1 when there are any.
set -euo pipefail
if [[ $# -lt 2 ]]; then
  echo "usage: $0 DLL DEF [OBJDUMP]" >&2
  exit 2
fi
dll=$1
def=$2
objdump=${3:-objdump}

# NAME ORDINAL per line, sorted by ordinal.
want=$(awk '
  /^[ \t]*;/ { next }
  toupper($1) == "EXPORTS" { on = 1; next }
  on && NF >= 2 && $2 ~ /^@[0-9]+$/ { print $1, substr($2, 2) + 0 }
' "$def" | sort -k2,2n)
if [[ -z "$want" ]]; then
  echo "check-dll-exports: no exports with ordinals in $def" >&2
  exit 2
fi

dump=$("$objdump" -p "$dll")
# The names with their ordinals (base + index), and the size of the address
# table (every exported ordinal, named or not).
got=$(awk '
  /^Ordinal Base/ { base = $3 + 0 }
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && /^[ \t]*$/ { on = 0 }
  on && /^[ \t]*\[ *[0-9]+\]/ {
    line = $0
    if (match(line, /\+base\[ *[0-9]+\]/)) {
      s = substr(line, RSTART, RLENGTH); gsub(/[^0-9]/, "", s); ord = s + 0
    } else {
      match(line, /\[ *[0-9]+\]/)
      s = substr(line, RSTART, RLENGTH); gsub(/[^0-9]/, "", s); ord = s + base
    }
    print $NF, ord
  }
' <<<"$dump" | sort -k2,2n)
# "Number in: Export Address Table NNNNNNNN" (hex) comes first.
slots_hex=$(awk '/^[ \t]+Export Address Table[ \t]+[0-9a-fA-F]+[ \t]*$/ { print $NF; exit }' <<<"$dump")
if [[ -z "$slots_hex" ]]; then
  echo "check-dll-exports: no export table in $dll" >&2
  exit 1
fi
slots=$((16#$slots_hex))

status=0
if [[ "$got" != "$want" ]]; then
  echo "check-dll-exports: $dll does not export what $def lists" >&2
  diff <(echo "$want") <(echo "$got") | sed -n 's/^</  missing or moved: /p; s/^>/  unexpected:       /p' >&2 || true
  status=1
fi
count=$(wc -l <<<"$want")
if [[ "$slots" -ne "$count" ]]; then
  echo "check-dll-exports: $dll has $slots exported ordinals, $def lists $count" >&2
  status=1
fi
if [[ $status -eq 0 ]]; then
  echo "check-dll-exports: $(basename "$dll"): all $count names and ordinals of $(basename "$def"), nothing else"
fi
exit $status
