#!/usr/bin/env bash
# Builds the Debian packages from a clean build directory: the updater, the svclink runtime
# library, its development files and the makers' tools. Compiler and linker flags come from
# dpkg-buildflags (hardening included), dependencies are computed by dpkg-shlibdeps, and lintian
# checks the packages when it is installed.
#
# Usage: scripts/package.sh [--build-dir DIR] [--out DIR] [--jobs N] [--keep]
#   --build-dir DIR  build directory (default build-package/); emptied first unless --keep
#   --out DIR        where the .deb files go (default out/packages/)
#   --jobs N         parallel build jobs (default: the number of processors)
#   --keep           reuse the build directory as it is (an incremental build)
# Two runs on one commit make identical packages: every time in them is SOURCE_DATE_EPOCH, which
# is the time of the last commit unless it is set. Packages already in the output folder are left
# alone, except older copies of the ones made here.
# Exit status: 0 packages made (and lintian found no error), 1 otherwise, 2 wrong usage.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-package"
out="$root/out/packages"
jobs="$(nproc)"
keep=0
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }
bad_usage() { echo "package: $*" >&2; usage >&2; exit 2; }
# The value of option $1: what follows it ($2), which must be there and not be another option.
value_of() { [ $# -ge 2 ] && [ -n "$2" ] && [ "${2#-}" = "$2" ] || bad_usage "$1 needs a value"; printf '%s' "$2"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$(value_of "$@")"; shift ;;
    --out) out="$(value_of "$@")"; shift ;;
    --jobs) jobs="$(value_of "$@")"; shift ;;
    --keep) keep=1 ;;
    -h|--help) usage; exit 0 ;;
    *) bad_usage "unknown option $1" ;;
  esac
  shift
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || bad_usage "--jobs needs a whole number of 1 or more, not \"$jobs\""
command -v dpkg-buildflags >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
  { echo "package: dpkg-dev is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

if [ "$keep" = 0 ] && [ -e "$build" ]; then
  # Only a directory that holds a build (or nothing) is emptied.
  if [ -n "$(ls -A "$build")" ] && [ ! -f "$build/CMakeCache.txt" ]; then
    echo "package: $build is not a build directory; not emptying it" >&2
    exit 1
  fi
  rm -rf "$build"
fi
mkdir -p "$build" "$out"
build="$(cd "$build" && pwd)"
out="$(cd "$out" && pwd)"

# Debian's flags for a release build (all hardening, bindnow too); CMake reads CFLAGS, CXXFLAGS and LDFLAGS from the environment
# when it first configures a directory.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)"
  [ -n "$SOURCE_DATE_EPOCH" ] || { echo "package: no git history; set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH

configure=()
[ -f "$build/CMakeCache.txt" ] || configure=(-DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr
  -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF -DKV_BUILD_FUZZ=OFF)
# Run every time, so that a kept build directory takes the release time of this commit.
cmake -S "$root" -B "$build" ${configure[@]+"${configure[@]}"} -DKV_RELEASE_EPOCH="$SOURCE_DATE_EPOCH" \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
  { tail -n 60 "$build/build.log"; exit 1; }
rm -rf "$build/cpack"
(cd "$build" && cpack -G DEB -B "$build/cpack") >"$build/cpack.log" 2>&1 ||
  { cat "$build/cpack.log"; exit 1; }

# What CPack cannot say for the library package: it is co-installable across architectures (its
# files are in the multiarch library folder), so "Multi-Arch: same"; and its ldconfig trigger does
# the work of the postinst and postrm CPack writes, which are dropped.
finish_library_package() { # deb
  local tree="$build/cpack/unpacked"
  rm -rf "$tree"
  dpkg-deb -R "$1" "$tree"
  sed -i '/^Description:/i Multi-Arch: same' "$tree/DEBIAN/control"
  rm -f "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm"
  dpkg-deb --root-owner-group -Zgzip -b "$tree" "$1" >/dev/null
  rm -rf "$tree"
}
finish_library_package "$(ls "$build"/cpack/libsvclink1_*.deb)"

made=()
for deb in "$build"/cpack/*.deb; do
  name="$(basename "$deb")"
  rm -f "$out/${name%%_*}"_*.deb
  cp "$deb" "$out/"
  made+=("$out/$name")
done
echo "packages in $out:"
printf '  %s\n' "${made[@]##*/}"

if ! command -v lintian >/dev/null; then
  echo "lintian is not installed: packages not checked"
  exit 0
fi
echo "lintian:"
set +e
lintian --pedantic --tag-display-limit 0 "${made[@]}" >"$out/lintian.txt" 2>&1
set -e
sed 's/^/  /' "$out/lintian.txt"
if grep -q '^E:' "$out/lintian.txt"; then
  echo "package: lintian reports errors" >&2
  exit 1
fi
echo "  no errors"
