#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need, only
# those that are missing. Runs apt-get update at most once.
#   deps.sh          the native build, tests and benchmarks
#   deps.sh windows  the MinGW-w64 cross compilers, wine and GoogleTest's
#                    source, for scripts/test-windows.sh
set -euo pipefail

# Everything the project needs from Debian; add new ones here.
PACKAGES=(
  cmake
  ninja-build
  g++
  pkg-config
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libsqlite3-dev
  libcli11-dev
  libfmt-dev
  nlohmann-json3-dev
  libcsv-dev
  sqlite3
  librapidcheck-dev
  python3-dev
  python3-venv
  python3-pip
  python3-setuptools
  python3-wheel
  pybind11-dev
  python3-pybind11
  python3-numpy
  python3-pandas
  python3-pytest
  python3-dask
  python3-distributed
  attr
  acl
  clang
  libclang-rt-14-dev
)
if [[ "${1:-}" == windows ]]; then
  PACKAGES=(
    cmake
    ninja-build
    g++-mingw-w64-x86-64
    g++-mingw-w64-i686
    binutils-mingw-w64-x86-64
    binutils-mingw-w64-i686
    googletest
    wine
    wine64
  )
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "deps: missing ${missing[*]}; not root, so not installing them" >&2
  echo "deps: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 0
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
