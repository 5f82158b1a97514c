#!/usr/bin/env bash
# The release facts come from one place: every program's --version is the project version, and
# the changelogs and manual pages are build outputs dated by the release time (the last commit,
# or SOURCE_DATE_EPOCH), remade by an incremental build when a page's source changes.
#
# Usage: release_test.sh SOURCE-DIR UPDATER KVPACK KVUPDATESERVER
set -euo pipefail
src="$1"; shift
work="$(mktemp -d "${TMPDIR:-/tmp}/kv-release-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "release test: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }

version="$(sed -n 's/^project(KelvraUpdate VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")"
[ -n "$version" ] || fail "no project version in CMakeLists.txt"

step "--version of the programs"
for program in "$@"; do
  name="$(basename "$program")"
  line="$(env -u DISPLAY QT_QPA_PLATFORM=offscreen timeout 20 "$program" --version)"
  echo "  $line"
  [ "$line" = "$name $version" ] || fail "$name --version says \"$line\", not \"$name $version\""
done

step "Release documents in a copy of the tree"
tree="$work/src"
mkdir -p "$tree"
(cd "$src" && git ls-files -co --exclude-standard -z | tar -cf - --null --ignore-failed-read -T - 2>/dev/null) | tar -xf - -C "$tree"
epoch=1798761600 # 2027-01-01 00:00:00 UTC
build="$work/build"
configure() { cmake -S "$tree" -B "$build" -DKV_BUILD_TESTS=OFF -DKV_RELEASE_EPOCH="$1" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure failed"; }; }
documents() { cmake --build "$build" --target kv_release_documents >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "building the documents failed"; }; }
configure "$epoch"
documents
page="$build/packaging/kvpack.1.gz"
zcat "$page" | head -n1 | grep -qF ".TH KVPACK 1 \"2027-01-01\" \"Kelvra Reader update tools $version\"" ||
  fail "kvpack.1 header: $(zcat "$page" | head -n1)"
zcat "$build/packaging/tools/changelog.gz" | head -n1 | grep -qxF "kelvra-update-tools ($version) unstable; urgency=medium" ||
  fail "changelog: $(zcat "$build/packaging/tools/changelog.gz" | head -n1)"
zcat "$build/packaging/tools/changelog.gz" | grep -qF -- "-- Kelvra Software <packages@kelvra.example>  Fri, 01 Jan 2027 00:00:00 +0000" ||
  fail "changelog date: $(zcat "$build/packaging/tools/changelog.gz" | tail -n1)"
echo "  dated 2027-01-01, version $version"

step "An edited page is remade by an incremental build"
echo '.\" edited after the first build' >>"$tree/packaging/kvpack.1.in"
documents
zcat "$page" | grep -qF 'edited after the first build' || fail "the edited kvpack.1 was not remade"
echo "  remade"

step "A new release time is taken by the next build"
configure $((epoch + 86400 * 40))
documents
zcat "$page" | head -n1 | grep -qF '"2027-02-10"' || fail "kvpack.1 kept its old date: $(zcat "$page" | head -n1)"
echo "  dated 2027-02-10"
echo
echo "release test passed"
