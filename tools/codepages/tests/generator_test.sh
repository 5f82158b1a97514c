#!/usr/bin/env bash
# The generated tables match the generator (--check), and an argument the generator does not
# know is a usage error that leaves the tables as they are.
#
# Usage: generator_test.sh PYTHON GEN_CODEPAGES_PY
set -euo pipefail
python="$1" gen="$2"
fail() { echo "generator test: $*" >&2; exit 1; }
kvcrt="$(cd "$(dirname "$gen")/../../kvcrt" && pwd)"

"$python" "$gen" --check >/dev/null || fail "the generated tables differ from the generator's output"

before="$(cat "$kvcrt"/kv_codepage_*.cpp "$kvcrt"/kv_codepage_tables.h | sha256sum)"
for args in "--chek" "check" "--check extra" "-c"; do
  status=0
  # shellcheck disable=SC2086 # the cases are word lists on purpose
  "$python" "$gen" $args >"${TMPDIR:-/tmp}/gen-usage.$$" 2>&1 || status=$?
  [ "$status" = 2 ] || fail "\"$args\": exit status $status, not 2"
  grep -q '^Usage:' "${TMPDIR:-/tmp}/gen-usage.$$" || fail "\"$args\": no usage message"
done
rm -f "${TMPDIR:-/tmp}/gen-usage.$$"
after="$(cat "$kvcrt"/kv_codepage_*.cpp "$kvcrt"/kv_codepage_tables.h | sha256sum)"
[ "$before" = "$after" ] || fail "a usage error rewrote the tables"
echo "generator test passed"
