#!/usr/bin/env bash
# Package test: scripts/package.sh, the contents of each package checked against the expected file
# list, no file in two packages, the control fields and lintian's overrides, the packages unpacked
# into a scratch root (dpkg -x), where the updater is started with nothing to do, packages of
# others in the output folder left alone, and a second, clean build that gives the same bytes.
#
# Usage: package_test.sh SOURCE-DIR PACKAGE-BUILD-DIR
# Both builds start from an empty PACKAGE-BUILD-DIR, as scripts/package.sh does without --keep
# (a kept one may hold the flags of an older configuration).
set -euo pipefail
src="$1" pkgbuild="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/kv-package-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }

step "scripts/package.sh"
# The release time package.sh takes when SOURCE_DATE_EPOCH is not set: the last commit's.
unset SOURCE_DATE_EPOCH
epoch="$(git -C "$src" log -1 --format=%ct)"
# Packages that are not ours, and an older copy of one of ours, already in the output folder.
mkdir -p "$work/debs"
echo "someone else's" >"$work/debs/other-package_2.0_all.deb"
echo "older" >"$work/debs/kelvra-update-tools_0.9_amd64.deb"
"$src/scripts/package.sh" --build-dir "$pkgbuild" --out "$work/debs" --jobs 4 ||
  fail "scripts/package.sh failed"
[ "$(cat "$work/debs/other-package_2.0_all.deb")" = "someone else's" ] || fail "another package in --out was removed"
[ ! -e "$work/debs/kelvra-update-tools_0.9_amd64.deb" ] || fail "the older copy of a package made here was kept"
rm "$work/debs/other-package_2.0_all.deb"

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
  case "$1" in
    kelvra-reader-updater|libsvclink1|kelvra-update-tools) echo "usr/share/lintian/overrides/$1" ;;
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

step "Control fields, maintainer scripts, lintian"
lib="$(ls "$work/debs"/libsvclink1_*.deb)"
[ "$(dpkg-deb --field "$lib" Multi-Arch)" = same ] || fail "libsvclink1 is not Multi-Arch: same"
dpkg-deb --ctrl-tarfile "$lib" | tar -t | grep -qE '(postinst|postrm)$' && fail "libsvclink1 still has ldconfig scripts"
dpkg-deb --ctrl-tarfile "$lib" | tar -t | grep -q 'triggers$' || fail "libsvclink1 lost its ldconfig trigger"
version="$(sed -n 's/^project(KelvraUpdate VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")"
for deb in "$work/debs"/*.deb; do
  [ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "$deb is not version $version"
done
if command -v lintian >/dev/null; then
  lintian -I --pedantic --tag-display-limit 0 "$work/debs"/*.deb >"$work/lintian.txt" 2>&1 || true
  sed 's/^/  /' "$work/lintian.txt"
  grep -q '^E:' "$work/lintian.txt" && fail "lintian reports errors"
  grep -q 'spelling-error-in-binary' "$work/lintian.txt" && fail "a log text's spelling is not overridden"
  grep -q 'maintscript-calls-ldconfig' "$work/lintian.txt" && fail "ldconfig is called by a maintainer script"
fi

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
for program in usr/lib/kelvra-reader/updater usr/bin/kvpack usr/bin/kvupdateserver; do
  line="$("$root/$program" --version)"
  [ "$line" = "$(basename "$program") $version" ] || fail "$program --version says \"$line\""
done
zcat "$root/usr/share/doc/libsvclink1/changelog.gz" | grep -qF -- " -- Kelvra Software <packages@kelvra.example>  $(LC_ALL=C TZ=UTC date -R -d "@$epoch")" ||
  fail "the changelog is not dated by the last commit"
zcat "$root/usr/share/man/man1/kvpack.1.gz" | head -n1 | grep -qF "\"$(TZ=UTC date -d "@$epoch" +%F)\"" ||
  fail "the manual page is not dated by the last commit"

step "A second build from scratch makes the same packages"
"$src/scripts/package.sh" --build-dir "$pkgbuild" --out "$work/debs2" --jobs 4 >"$work/second.log" 2>&1 ||
  { cat "$work/second.log"; fail "the second scripts/package.sh failed"; }
for deb in "$work/debs"/*.deb; do
  cmp "$deb" "$work/debs2/$(basename "$deb")" || fail "$(basename "$deb") differs between two builds"
  echo "  $(basename "$deb") identical"
done
echo
echo "package test passed"
