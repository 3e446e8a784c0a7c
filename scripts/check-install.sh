#!/usr/bin/env bash
# check-install.sh BUILD_DIR
# Installs BUILD_DIR (a native build) into a fresh temporary prefix, checks
# the files a user gets, then builds tests/consumer out of tree against that
# prefix and runs it: through CMake (find_package(merix)) with merix::merix
# and with merix::merix_static in a project that enables C alone, through
# pkg-config with the shared library and with the static one.
#
# Environment: CC (the C compiler, default cc), CONSUMER_FLAGS (added to
# every compile and link, e.g. the sanitizer flags the library was built
# with), CMAKE_GENERATOR as for cmake, KEEP=1 keeps the temporary directory.
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
cc=${CC:-cc}
read -r -a flags <<<"${CONSUMER_FLAGS:-}"

work=$(mktemp -d "${TMPDIR:-/tmp}/merix-install-XXXXXX")
if [[ "${KEEP:-0}" != 1 ]]; then
  trap 'rm -rf "$work"' EXIT
fi
prefix=$work/prefix
fail() {
  echo "check-install: $*" >&2
  exit 1
}

echo "check-install: installing $build into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install failed"
}

# ---- the installed files ----------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
for f in include/merix.h \
  "lib/libmerix.so" "lib/libmerix.so.$major" "lib/libmerix.so.$version" lib/libmerix.a \
  lib/cmake/merix/merixConfig.cmake lib/cmake/merix/merixConfigVersion.cmake \
  lib/cmake/merix/merixTargets.cmake lib/pkgconfig/merix.pc; do
  [[ -e "$prefix/$f" ]] || fail "missing $f (installed: $(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' '))"
done
# The tool's manual pages, when the build has the tool.
if [[ -e "$prefix/bin/merix" ]]; then
  for page in merix merix-import merix-layout-guess; do
    [[ -s "$prefix/share/man/man1/$page.1" ]] || fail "missing share/man/man1/$page.1"
  done
fi
[[ -L "$prefix/lib/libmerix.so" && -L "$prefix/lib/libmerix.so.$major" ]] ||
  fail "libmerix.so and libmerix.so.$major should be links to libmerix.so.$version"
soname=$(readelf -d "$prefix/lib/libmerix.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" == "libmerix.so.$major" ]] || fail "soname is '$soname', not libmerix.so.$major"
# The archive carries the whole engine: every exported function is defined.
archive_syms=$(nm -g --defined-only "$prefix/lib/libmerix.a" 2>/dev/null)
shared_syms=$(nm -D --defined-only "$prefix/lib/libmerix.so.$version")
for fn in $(awk '$2 ~ /^@[0-9]+$/ { print $1 }' "$root/src/merix.def"); do
  grep -qw "T $fn" <<<"$archive_syms" || fail "libmerix.a does not define $fn"
  grep -qw "T $fn" <<<"$shared_syms" || fail "libmerix.so does not export $fn"
done
echo "check-install: files, soname $soname and exports are in place"

# Runs a consumer in a directory of its own; it must succeed.
run() {
  local name=$1
  shift
  mkdir -p "$work/run-$name"
  (cd "$work/run-$name" && "$@") || fail "the $name consumer failed"
}

# ---- CMake: find_package(merix) -> merix::merix ------------------------------
cmake_args=(-S "$root/tests/consumer" -B "$work/cmake-build"
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=Release)
if [[ ${#flags[@]} -gt 0 ]]; then
  cmake_args+=("-DCMAKE_C_FLAGS=${flags[*]}" "-DCMAKE_EXE_LINKER_FLAGS=${flags[*]}")
fi
cmake "${cmake_args[@]}" >"$work/cmake-configure.log" 2>&1 || {
  cat "$work/cmake-configure.log" >&2
  fail "configuring the CMake consumer failed"
}
cmake --build "$work/cmake-build" >"$work/cmake-build.log" 2>&1 || {
  cat "$work/cmake-build.log" >&2
  fail "building the CMake consumer failed"
}
# The imported target, not a copy in the build tree, is what it linked.
grep -q "NEEDED.*\[libmerix.so.$major\]" <<<"$(readelf -d "$work/cmake-build/consumer")" ||
  fail "the CMake consumer does not load libmerix.so.$major"
run cmake "$work/cmake-build/consumer"

# ---- CMake: merix::merix_static from a C-only project ------------------------
cmake_args[3]="$work/cmake-static"
cmake "${cmake_args[@]}" -DCONSUMER_STATIC=ON >"$work/cmake-static-configure.log" 2>&1 || {
  cat "$work/cmake-static-configure.log" >&2
  fail "configuring the static CMake consumer failed"
}
cmake --build "$work/cmake-static" >"$work/cmake-static-build.log" 2>&1 || {
  cat "$work/cmake-static-build.log" >&2
  fail "building the static CMake consumer (merix::merix_static, C only) failed"
}
if grep -q 'NEEDED.*libmerix' <<<"$(readelf -d "$work/cmake-static/consumer")"; then
  fail "the static CMake consumer still loads libmerix.so"
fi
run cmake-static "$work/cmake-static/consumer"

# ---- pkg-config --------------------------------------------------------------
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[[ "$(pkg-config --modversion merix)" == "$version" ]] || fail "pkg-config reports another version"
read -r -a pc_cflags <<<"$(pkg-config --cflags merix)"
read -r -a pc_libs <<<"$(pkg-config --libs merix)"
"$cc" "${flags[@]}" "${pc_cflags[@]}" "$root/tests/consumer/main.c" -o "$work/consumer-pc" \
  "${pc_libs[@]}" || fail "building with pkg-config --libs failed"
run pkg-config env LD_LIBRARY_PATH="$(pkg-config --variable=libdir merix)" "$work/consumer-pc"

# Static: the archive in place of -lmerix, with what Libs.private adds.
read -r -a pc_static <<<"$(pkg-config --static --libs merix)"
static_libs=()
for a in "${pc_static[@]}"; do
  if [[ "$a" == -lmerix ]]; then static_libs+=("$prefix/lib/libmerix.a"); else static_libs+=("$a"); fi
done
"$cc" "${flags[@]}" "${pc_cflags[@]}" "$root/tests/consumer/main.c" -o "$work/consumer-static" \
  "${static_libs[@]}" || fail "building with pkg-config --static --libs failed"
if grep -q 'NEEDED.*libmerix' <<<"$(readelf -d "$work/consumer-static")"; then
  fail "the static consumer still loads libmerix.so"
fi
run static "$work/consumer-static"

echo "check-install: 4 passed, 0 failed"
