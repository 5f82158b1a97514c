#!/usr/bin/env bash
# Install test: `cmake --install` of the built tree into a DESTDIR, the installed file list checked,
# a host program built against the installed svclink twice (pkg-config, find_package) and run
# against the service stand-in, and the installed updater run through a whole update against the
# installed local update server (the demo's flow, headless).
#
# Usage: install_test.sh SOURCE-DIR BUILD-DIR PREFIX LIBDIR INCLUDEDIR PROGRAMDIR SVCSTANDIN [HOST-FLAGS]
# Exit status: 0 passed, 1 failed, 77 skipped.
set -euo pipefail
src="$1" build="$2" prefix="$3" libdir="$4" includedir="$5" programdir="$6" standin="$7"
host_flags="${8:-}"

work="$(mktemp -d "${TMPDIR:-/tmp}/kv-install-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }

step "cmake --install into a DESTDIR"
dest="$work/root"
DESTDIR="$dest" cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install failed"; }
inst="$dest$prefix"
[ -d "$inst" ] || fail "nothing under DESTDIR$prefix"
# Nothing lands outside DESTDIR + prefix.
outside="$(find "$dest" -mindepth 1 \( -type f -o -type l \) ! -path "$inst/*")"
[ -z "$outside" ] || fail "files outside the prefix: $outside"

step "Installed files"
(cd "$inst" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/installed.txt"
sed 's/^/  /' "$work/installed.txt"
config_file="$(grep -E "^$libdir/cmake/svclink/svclinkTargets-[a-z]+\.cmake$" "$work/installed.txt" || true)"
[ -n "$config_file" ] || fail "no per-configuration target file of the CMake package"
sort >"$work/expected.txt" <<END
bin/kvpack
bin/kvupdateserver
$includedir/svclink/svclink.h
$libdir/cmake/svclink/svclinkConfig.cmake
$libdir/cmake/svclink/svclinkConfigVersion.cmake
$libdir/cmake/svclink/svclinkTargets.cmake
$config_file
$libdir/libsvclink.so
$libdir/libsvclink.so.1
$libdir/libsvclink.so.1.0.0
$libdir/pkgconfig/svclink.pc
$programdir/updater
share/doc/kelvra-reader-updater/changelog.gz
share/doc/kelvra-reader-updater/copyright
share/doc/kelvra-update-tools/changelog.gz
share/doc/kelvra-update-tools/copyright
share/doc/libsvclink-dev/changelog.gz
share/doc/libsvclink-dev/copyright
share/doc/libsvclink1/changelog.gz
share/doc/libsvclink1/copyright
share/lintian/overrides/kelvra-reader-updater
share/lintian/overrides/kelvra-update-tools
share/lintian/overrides/libsvclink1
share/man/man1/kvpack.1.gz
share/man/man1/kvupdateserver.1.gz
END
diff -u "$work/expected.txt" "$work/installed.txt" || fail "the installed files differ from the expected list"
readelf -d "$inst/$libdir/libsvclink.so.1.0.0" | grep -q 'Library soname: \[libsvclink.so.1\]' ||
  fail "libsvclink.so.1.0.0 lacks the SONAME libsvclink.so.1"
[ "$(readlink "$inst/$libdir/libsvclink.so")" = libsvclink.so.1 ] || fail "libsvclink.so does not link to libsvclink.so.1"

run_host() { # name binary
  local status=0
  LD_LIBRARY_PATH="$inst/$libdir" "$2" "$standin" >"$work/$1.out" 2>&1 || status=$?
  sed 's/^/  /' "$work/$1.out"
  [ "$status" = 77 ] && { echo "install test: skipped, see above"; exit 77; }
  [ "$status" = 0 ] || fail "$1 failed ($status)"
  grep -qF "svclink: $inst/$libdir/libsvclink.so.1" "$work/$1.out" || fail "$1 did not load the installed svclink"
}

step "Host program through pkg-config"
export PKG_CONFIG_PATH="$inst/$libdir/pkgconfig"
pkg-config --exists svclink || fail "pkg-config does not find svclink"
[ "$(pkg-config --modversion svclink)" = 1.0.0 ] || fail "svclink.pc has the wrong version"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 -fPIC $host_flags -I"$src/localservice/tests/support" -o "$work/host-pkgconfig" \
  "$src/packaging/host/host.cpp" "$src/localservice/tests/support/privatenet.cpp" \
  $(pkg-config --cflags --libs svclink) -ldl >"$work/host-pkgconfig.log" 2>&1 ||
  { cat "$work/host-pkgconfig.log"; fail "the host does not build through pkg-config"; }
run_host host-pkgconfig "$work/host-pkgconfig"

step "Host program through find_package(svclink)"
cmake -S "$src/packaging/host" -B "$work/host-cmake" -DCMAKE_PREFIX_PATH="$inst" \
  -DPRIVATENET_DIR="$src/localservice/tests/support" -DCMAKE_CXX_FLAGS="$host_flags" \
  >"$work/host-cmake.log" 2>&1 || { cat "$work/host-cmake.log"; fail "find_package(svclink) failed"; }
grep -q "svclink_DIR:PATH=$inst/$libdir/cmake/svclink" "$work/host-cmake/CMakeCache.txt" ||
  fail "find_package found another svclink"
cmake --build "$work/host-cmake" >>"$work/host-cmake.log" 2>&1 ||
  { cat "$work/host-cmake.log"; fail "the host does not build through find_package"; }
run_host host-cmake "$work/host-cmake/host"

step "The installed updater through a whole update (the demo, headless)"
# The demo takes its programs from a build directory; this one holds the installed ones.
fake="$work/installed-programs"
mkdir -p "$fake/update/updater" "$fake/tools/kvpack" "$fake/tools/updateserver"
ln -s "$inst/$programdir/updater" "$fake/update/updater/updater"
ln -s "$inst/bin/kvpack" "$fake/tools/kvpack/kvpack"
ln -s "$inst/bin/kvupdateserver" "$fake/tools/updateserver/kvupdateserver"
status=0
"$src/scripts/demo.sh" --headless --no-build --build-dir "$fake" --out "$work/demo" >"$work/demo.out" 2>&1 || status=$?
sed 's/^/  /' "$work/demo.out"
if [ "$status" != 0 ]; then
  sed 's/^/  updater: /' "$work/demo/updater.log" 2>/dev/null || true
  fail "the demo's update did not complete with the installed programs"
fi
echo
echo "install test passed"
