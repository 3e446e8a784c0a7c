#!/usr/bin/env bash
# Installs the Python package merix into a virtual environment that sees
# Debian's numpy and pandas, from Debian packages alone:
#   bash scripts/python-install.sh [VENV]     (default: .venv)
# Then: VENV/bin/python -c 'import merix'. Set MERIX_CMAKE_BUILD_DIR to build
# the extension in an existing build tree of the project.
set -euo pipefail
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
