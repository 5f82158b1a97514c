#!/usr/bin/env bash
# The scripts' option errors: a missing value or a bad --jobs gives the usage message and exit
# status 2, before anything is built or removed.
#
# Usage: script_options_test.sh SOURCE-DIR
set -uo pipefail
src="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/kv-script-options.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
for script in package.sh demo.sh; do
  for args in "--build-dir" "--out" "--jobs" "--jobs abc" "--jobs 0" "--jobs -3" "--out --keep" "--bogus"; do
    status=0
    # shellcheck disable=SC2086 # word lists on purpose
    (cd "$work" && timeout 20 "$src/scripts/$script" $args) >"$work/out.txt" 2>&1 || status=$?
    if [ "$status" = 2 ] && grep -q '^Usage: scripts/' "$work/out.txt" && ! grep -q 'unbound variable' "$work/out.txt" &&
       [ -z "$(ls -A "$work" | grep -v '^out.txt$')" ]; then
      echo "ok   $script $args"
    else
      echo "FAIL $script $args: status $status"; sed 's/^/     /' "$work/out.txt" | head -n 5
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" = 0 ] && echo "script options test passed" || exit 1
