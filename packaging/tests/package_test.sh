#!/usr/bin/env bash
# Package test: scripts/package.sh, the contents of each package checked against the expected file
# list, no file in two packages, and the packages unpacked into a scratch root (dpkg -x), where the
# updater is started with nothing to do.
#
# Usage: package_test.sh SOURCE-DIR PACKAGE-BUILD-DIR
# The package build directory is kept between runs, so later runs build only what changed.
set -euo pipefail
src="$1" pkgbuild="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/kv-package-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }

step "scripts/package.sh"
keep=()
[ -f "$pkgbuild/CMakeCache.txt" ] && keep=(--keep)
"$src/scripts/package.sh" --build-dir "$pkgbuild" --out "$work/debs" --jobs 2 ${keep[@]+"${keep[@]}"} ||
  fail "scripts/package.sh failed"

multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
expected() { # package
  case "$1" in
    kelvra-reader-updater) echo "usr/lib/kelvra-reader/updater" ;;
    libsvclink1) printf '%s\n' "usr/lib/$multiarch/libsvclink.so.1" "usr/lib/$multiarch/libsvclink.so.1.0.0" ;;
    libsvclink-dev)
      printf '%s\n' usr/include/svclink/svclink.h "usr/lib/$multiarch/libsvclink.so" \
        "usr/lib/$multiarch/pkgconfig/svclink.pc" "usr/lib/$multiarch/cmake/svclink/svclinkConfig.cmake" \
        "usr/lib/$multiarch/cmake/svclink/svclinkConfigVersion.cmake" \
        "usr/lib/$multiarch/cmake/svclink/svclinkTargets.cmake" \
        "usr/lib/$multiarch/cmake/svclink/svclinkTargets-none.cmake" ;;
    kelvra-update-tools)
      printf '%s\n' usr/bin/kvpack usr/bin/kvupdateserver usr/share/man/man1/kvpack.1.gz \
        usr/share/man/man1/kvupdateserver.1.gz ;;
  esac
  printf '%s\n' "usr/share/doc/$1/copyright" "usr/share/doc/$1/changelog.gz"
}

step "Package contents"
: >"$work/all-files.txt"
for package in kelvra-reader-updater libsvclink1 libsvclink-dev kelvra-update-tools; do
  deb="$(ls "$work/debs/${package}_"*.deb 2>/dev/null || true)"
  [ -n "$deb" ] || fail "no package $package"
  # Files and links, without directories; "./usr/x -> y" becomes "usr/x".
  dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort >"$work/$package.files"
  expected "$package" | sort >"$work/$package.expected"
  echo "$package:"
  sed 's/^/  /' "$work/$package.files"
  diff -u "$work/$package.expected" "$work/$package.files" || fail "$package holds other files than expected"
  cat "$work/$package.files" >>"$work/all-files.txt"
  depends="$(dpkg-deb --field "$deb" Depends)"
  echo "  Depends: $depends"
  case "$package" in
    kelvra-reader-updater|libsvclink1|kelvra-update-tools)
      grep -q 'libqt5core5a (>= ' <<<"$depends" || fail "$package lacks its computed dependencies" ;;
    libsvclink-dev)
      grep -q 'libsvclink1 (= ' <<<"$depends" || fail "libsvclink-dev does not depend on libsvclink1" ;;
  esac
done
dup="$(sort "$work/all-files.txt" | uniq -d)"
[ -z "$dup" ] || fail "files in two packages: $dup"

step "Unpacked into a scratch root, the updater started with nothing to do"
root="$work/root"
for deb in "$work/debs"/*.deb; do dpkg -x "$deb" "$root"; done
readelf -d "$root/usr/lib/$multiarch/libsvclink.so.1.0.0" | grep -q 'Library soname: \[libsvclink.so.1\]' ||
  fail "libsvclink.so.1.0.0 lacks its SONAME"
mkdir -p "$work/home/config" "$work/home/tmp" "$work/home/runtime"
chmod 700 "$work/home/runtime"
status=0
(cd "$work/home" && env XDG_CONFIG_HOME="$work/home/config" TMPDIR="$work/home/tmp" \
   XDG_RUNTIME_DIR="$work/home/runtime" QT_QPA_PLATFORM=offscreen \
   timeout 60 "$root/usr/lib/kelvra-reader/updater") >"$work/updater.log" 2>&1 || status=$?
sed 's/^/  updater: /' "$work/updater.log"
[ "$status" = 0 ] || fail "the unpacked updater exited with $status"
echo
echo "package test passed"
