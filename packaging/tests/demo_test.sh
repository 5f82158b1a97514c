#!/usr/bin/env bash
# scripts/demo.sh headless, with the binaries of this build, once per server: the whole update
# from check to installer and counter. nginx missing skips that run (status 77 when it was the
# only one asked for).
#
# Usage: demo_test.sh SOURCE-DIR BUILD-DIR SERVER
set -euo pipefail
src="$1" build="$2" server="$3"
out="$(mktemp -d "${TMPDIR:-/tmp}/kv-demo-test.XXXXXX")"
trap 'rm -rf "$out"' EXIT
if [ "$server" = nginx ] && ! PATH="$PATH:/usr/sbin:/sbin" command -v nginx >/dev/null; then
  echo "nginx is not installed (scripts/install-deps.sh --extras installs nginx-light): skipped"
  exit 77
fi
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || { echo "needs Xvfb and xdotool: skipped"; exit 77; }
status=0
env -u DISPLAY "$src/scripts/demo.sh" --headless --no-build --build-dir "$build" --out "$out" --server "$server" \
  >"$out/demo.txt" 2>&1 || status=$?
cat "$out/demo.txt"
[ "$status" = 0 ] || { echo "demo with $server: status $status"; exit 1; }
grep -q '^Demo finished: the update ran from check to installer and counter.$' "$out/demo.txt"
grep -q 'package signature verified' "$out/demo.txt" || { echo "the demo's package was not verified"; exit 1; }
