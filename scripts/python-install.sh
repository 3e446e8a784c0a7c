#!/usr/bin/env bash
# Installs the Python package merix into a virtual environment that sees
# Debian's numpy and pandas, from Debian packages alone:
#   bash scripts/python-install.sh [VENV]     (default: the repository's .venv)
# Then: VENV/bin/python -c 'import merix'. A relative VENV (and a relative
# MERIX_CMAKE_BUILD_DIR, set to build the extension in an existing build tree
# of the project) is taken from the current directory.
set -euo pipefail
if [[ $# -ge 1 && "$1" != /* ]]; then set -- "$PWD/$1"; fi
if [[ -n "${MERIX_CMAKE_BUILD_DIR:-}" && "$MERIX_CMAKE_BUILD_DIR" != /* ]]; then
  export MERIX_CMAKE_BUILD_DIR="$PWD/$MERIX_CMAKE_BUILD_DIR"
fi
cd "$(dirname "${BASH_SOURCE[0]}")/.."
venv=${1:-.venv}

bash scripts/deps.sh
if [[ ! -x "$venv/bin/python" ]]; then
  /usr/bin/python3 -m venv --system-site-packages "$venv"
fi
# --no-index: every requirement (numpy, pandas, setuptools, wheel) comes from
# Debian's packages, seen through --system-site-packages.
"$venv/bin/python" -m pip install --no-index --no-build-isolation --no-deps --quiet ./python
"$venv/bin/python" -c 'import sys, merix; print("merix", merix.__version__, "in", sys.prefix)'
