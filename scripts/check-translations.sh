#!/usr/bin/env bash
# The updater's translations (update/updater/translations/updater_*.ts) against its sources.
# Without options: runs lupdate on a temporary copy of the .ts files and fails when a source
# text has no entry, or an entry is unfinished (new, changed, or never translated), or when a
# committed entry would not be compiled (vanished or obsolete). The .ts files are not touched.
# Usage: scripts/check-translations.sh [--update [LANG...]]
#   --update  brings the .ts files themselves in step with the sources: new texts are added
#             as unfinished entries to translate, texts gone from the sources are dropped;
#             each LANG (such as it or pt_BR) starts a new file updater_LANG.ts
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/update/updater"

lupdate="$(qmake -query QT_INSTALL_BINS 2>/dev/null || true)/lupdate"
[ -x "$lupdate" ] || lupdate="$(command -v lupdate || true)"
[ -n "$lupdate" ] && "$lupdate" -version >/dev/null 2>&1 ||
  { echo "check-translations: lupdate is missing (scripts/install-deps.sh installs qttools5-dev-tools)" >&2; exit 2; }

run_lupdate() { # ts files...
  "$lupdate" -silent -locations none -no-obsolete -source-language en src include -ts "$@"
}

mapfile -t files < <(ls translations/updater_*.ts)
[ ${#files[@]} -gt 0 ] || { echo "check-translations: no .ts files in update/updater/translations" >&2; exit 2; }

if [ "${1:-}" = "--update" ]; then
  shift
  for lang in "$@"; do
    [[ "$lang" =~ ^[a-z]{2,3}(_[A-Z][A-Za-z0-9]+)?$ ]] || { echo "check-translations: $lang is no language code" >&2; exit 2; }
    files+=("translations/updater_$lang.ts")
  done
  run_lupdate "${files[@]}"
  echo "updated ${files[*]}; translate the entries marked unfinished, then rerun without --update"
  exit 0
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cp "${files[@]}" "$tmp/"
run_lupdate "$tmp"/updater_*.ts

# The source texts of the entries whose translation carries the given type.
entries_of_type() { # file type
  awk -v type="$2" '
    /<source>/ { source = $0; sub(/^ *<source>/, "", source); sub(/<\/source>.*/, "", source) }
    index($0, "<translation type=\"" type "\"") { print "    " source }' "$1"
}

failed=0
for f in "${files[@]}"; do
  name="$(basename "$f")"
  shown="update/updater/$f"
  bad=0
  unfinished="$(entries_of_type "$tmp/$name" unfinished)"
  if [ -n "$unfinished" ]; then
    echo "$shown: without a finished translation:"
    echo "$unfinished"
    bad=1
  fi
  for type in vanished obsolete; do
    stale="$(entries_of_type "$f" "$type")"
    if [ -n "$stale" ]; then
      echo "$shown: entries marked $type (never compiled in):"
      echo "$stale"
      bad=1
    fi
  done
  if [ "$bad" = 0 ] && ! cmp -s "$f" "$tmp/$name"; then
    echo "note: $shown holds entries the sources no longer have; --update drops them"
  fi
  [ "$bad" = 0 ] || failed=1
done
if [ "$failed" = 1 ]; then
  echo "check-translations: run scripts/check-translations.sh --update, then translate the unfinished entries" >&2
  exit 1
fi
echo "check-translations: every source text of the updater is translated in ${#files[@]} languages"
