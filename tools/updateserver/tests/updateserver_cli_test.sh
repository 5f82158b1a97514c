#!/usr/bin/env bash
# kvupdateserver as a maker meets it: one exit status per kind of failure, a broken manifest
# refused at start (or logged when it breaks later), and --publish writing a static site that
# never changes a package under a published name.
#
# Usage: updateserver_cli_test.sh KVUPDATESERVER KVPACK
set -uo pipefail
server="$1" kvpack="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/kvupdateserver-cli.XXXXXX")"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
cd "$work" || exit 1
failures=0
check() { # description command...
  local what="$1"; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
status_of() { timeout 20 "$@" >out.txt 2>&1; echo $?; }
fetch() { python3 -c 'import sys, urllib.request
try:
    r = urllib.request.urlopen(sys.argv[1], timeout=10); print(r.status); sys.stdout.write(r.read().decode())
except urllib.error.HTTPError as e:
    print(e.code)' "$1"; }
start_server() { # root port-file [args...]
  local root="$1" portfile="$2"; shift 2
  "$server" --root "$root" --port-file "$portfile" "$@" >"$portfile.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$portfile" ] && return 0; sleep 0.1; done
  return 1
}

mkdir -p release payload
echo "what is new" >payload/WhatsNew.txt
"$kvpack" create payload release/R_7.2.pkg >/dev/null || exit 1
"$kvpack" keygen k.key k.pub >/dev/null || exit 1
"$kvpack" sign k.key release/R_7.2.pkg "Kelvra Reader" 7.2 >/dev/null || exit 1
cat >release/manifest.json <<'JSON'
{ "modules": [ { "name": "Kelvra Reader", "version": "7.2", "package": "R_7.2.pkg" } ] }
JSON

# --- usage errors: 2
for args in "--bogus" "--root" "--root release --port 70000" "--root release --base-url http://h" \
            "--root release --publish out" "--root release --publish out --base-url ftp://h" \
            "--root release --publish out --base-url https://h/sub/dir" \
            "--root release --publish out --base-url http://h --tls-key k"; do
  # shellcheck disable=SC2086 # word lists on purpose
  check "\"$args\" is a usage error (2)" test "$(status_of "$server" $args)" = 2
done

# --- the release refused at start: 3
mkdir bad-json && echo '{ "modules": [' >bad-json/manifest.json
check "a manifest that is not JSON is refused at start (3)" test "$(status_of "$server" --root bad-json)" = 3
check "and named as such" grep -q 'manifest.json is not a JSON object' out.txt
mkdir missing && echo '{ "modules": [ { "name": "M", "version": "1", "package": "gone.pkg" } ] }' >missing/manifest.json
check "a manifest naming a missing package is refused at start (3)" test "$(status_of "$server" --root missing)" = 3
check "and the package is named" grep -q '"gone.pkg"' out.txt
check "publishing it is refused too (3)" \
  test "$(status_of "$server" --root missing --publish pub --base-url http://h)" = 3 -a ! -e pub

# --- cannot listen: 1; cannot write the port file: 4
check "the server starts" start_server release port1
port="$(cat port1)"
check "a port in use cannot be listened on (1)" test "$(status_of "$server" --root release --port "$port")" = 1
check "an unwritable port file (4)" test "$(status_of "$server" --root release --port-file no/such/dir/p)" = 4

# --- a manifest that breaks while the server runs: 500, and logged
reply="$(fetch "http://127.0.0.1:$port/addons/get_addons.php/get_addons.php?addon=x")"
check "the reply carries the signature and the signed version" \
  grep -q "signature=\"$(head -n1 release/R_7.2.pkg.sig)\"" <<<"$reply"
cp release/manifest.json good.json
echo '{ broken' >release/manifest.json
check "a broken manifest gets 500" test "$(fetch "http://127.0.0.1:$port/addons/get_addons.php/get_addons.php" | head -n1)" = 500
check "and the server logs why" grep -q 'answered with 500: .*manifest.json is not a JSON object' port1.log
cp good.json release/manifest.json

# --- publishing
check "publish writes the site (0)" \
  test "$(status_of "$server" --root release --publish pub --base-url https://updates.example.com)" = 0
site=pub/htdocs
check "the reply is at the path the updater asks for" test -f "$site/addons/get_addons.php/get_addons.php"
check "naming the package at the base URL" \
  grep -q 'url="https://updates.example.com/packages/R_7.2.pkg"' "$site/addons/get_addons.php/get_addons.php"
check "with its signature and size" \
  grep -q "signature=\"$(head -n1 release/R_7.2.pkg.sig)\".*" "$site/addons/get_addons.php/get_addons.php"
check "the package is published as it is" cmp -s release/R_7.2.pkg "$site/packages/R_7.2.pkg"
check "the signature file is not" test ! -e "$site/packages/R_7.2.pkg.sig"
check "an nginx server block for https" grep -q 'listen 443 ssl;' pub/nginx.conf
check "and the Apache lines" grep -q 'ForceType application/octet-stream' pub/apache.conf
touch -d '2020-01-01' "$site/packages/R_7.2.pkg"
check "publishing the same release again (0)" \
  test "$(status_of "$server" --root release --publish pub --base-url https://updates.example.com)" = 0
check "leaves the published package (and its validators) alone" \
  test "$(stat -c %Y "$site/packages/R_7.2.pkg")" = "$(date -d 2020-01-01 +%s)"
cp "$site/addons/get_addons.php/get_addons.php" reply-before
echo "changed" >>payload/WhatsNew.txt
"$kvpack" create payload release/R_7.2.pkg >/dev/null
check "a changed package under a published name is refused (5)" \
  test "$(status_of "$server" --root release --publish pub --base-url https://updates.example.com)" = 5
check "and says why" grep -q 'a changed package needs a new name' out.txt
check "the published package and reply stay as they were" \
  test "$(stat -c %Y "$site/packages/R_7.2.pkg")" = "$(date -d 2020-01-01 +%s)" -a \
  "$(cmp -s reply-before "$site/addons/get_addons.php/get_addons.php"; echo $?)" = 0
echo "a file" >blocked
check "an unwritable site (4)" \
  test "$(status_of "$server" --root release --publish blocked --base-url http://h)" = 4

[ "$failures" = 0 ] && echo "kvupdateserver test passed" || { echo "$failures check(s) failed"; exit 1; }
