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
# Exit status: 0 packages made (and lintian found no error), 1 otherwise, 2 wrong usage.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-package"
out="$root/out/packages"
jobs="$(nproc)"
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift ;;
    --out) out="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    --keep) keep=1 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "package: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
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

# Debian's flags for a release build; CMake reads CFLAGS, CXXFLAGS and LDFLAGS from the environment
# when it first configures a directory.
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF -DKV_BUILD_FUZZ=OFF >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
fi
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
  { tail -n 60 "$build/build.log"; exit 1; }
(cd "$build" && cpack -G DEB -B "$build/cpack") >"$build/cpack.log" 2>&1 ||
  { cat "$build/cpack.log"; exit 1; }

rm -f "$out"/*.deb
cp "$build"/cpack/*.deb "$out"/
echo "packages in $out:"
(cd "$out" && ls -1 *.deb | sed 's/^/  /')

if ! command -v lintian >/dev/null; then
  echo "lintian is not installed: packages not checked"
  exit 0
fi
echo "lintian:"
set +e
lintian --tag-display-limit 0 "$out"/*.deb >"$out/lintian.txt" 2>&1
set -e
sed 's/^/  /' "$out/lintian.txt"
if grep -q '^E:' "$out/lintian.txt"; then
  echo "package: lintian reports errors" >&2
  exit 1
fi
echo "  no errors"
