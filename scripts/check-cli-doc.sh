#!/usr/bin/env bash
# Runs every example of the CLI manual: each line "$ COMMAND" inside a
# ```console block, in the order they appear, in one fresh directory that
# holds the demo program's PEOPLE.DB and PEOPLE.IDX, with `merix` on PATH.
# A line ending in "# exit N" must exit with status N, every other with 0
# (pipelines fail when any part fails). The lines after a command show its
# output for the reader and are not compared.
#   check-cli-doc.sh MERIX DEMO [MANUAL]
set -euo pipefail
merix=$(realpath "$1")
demo=$(realpath "$2")
doc=${3:-$(dirname "${BASH_SOURCE[0]}")/../docs/CLI.md}

work=$(mktemp -d "${TMPDIR:-/tmp}/merix-cli-doc-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/.bin"
ln -s "$merix" "$work/.bin/merix"
(cd "$work" && "$demo" >/dev/null)

in_block=0 ran=0 failed=0 lineno=0
while IFS= read -r line || [[ -n "$line" ]]; do
  lineno=$((lineno + 1))
  if [[ $line == '```console'* ]]; then in_block=1; continue; fi
  if [[ $line == '```'* ]]; then in_block=0; continue; fi
  [[ $in_block == 1 && $line == '$ '* ]] || continue
  cmd=${line#\$ }
  want=0
  if [[ $cmd =~ ^(.*[^[:space:]])[[:space:]]+#\ exit\ ([0-9]+)$ ]]; then
    cmd=${BASH_REMATCH[1]}
    want=${BASH_REMATCH[2]}
  fi
  set +e
  (cd "$work" && PATH="$work/.bin:$PATH" bash -c "set -o pipefail; $cmd") </dev/null >"$work/.out" 2>&1
  got=$?
  set -e
  ran=$((ran + 1))
  if [[ $got != "$want" ]]; then
    failed=$((failed + 1))
    echo "FAIL $doc:$lineno: exit $got, expected $want: $cmd"
    sed 's/^/    /' "$work/.out" | head -20
  fi
done <"$doc"

echo "cli-doc: $ran examples run, $failed failed"
[[ $ran -gt 0 && $failed == 0 ]]
