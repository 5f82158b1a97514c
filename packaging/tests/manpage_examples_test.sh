#!/usr/bin/env bash
# The manual pages are enough to make, sign, try and publish a release: the commands of their
# EXAMPLES sections, taken from the pages as written, run in order with the built tools, and
# the release they make verifies and is served and published as the pages say.
#
# Usage: manpage_examples_test.sh SOURCE-DIR KVPACK KVUPDATESERVER
set -euo pipefail
src="$1" kvpack_bin="$2" server_bin="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/kv-manpage-examples.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "manual page examples: $*" >&2; exit 1; }

# The .EX ... .EE blocks of a page's EXAMPLES section, as shell text (roff escapes undone).
examples() { # page
  awk '/^\.SH /{ in_ex = ($0 ~ /EXAMPLES/) } in_ex && /^\.EE/{ block = 0 } in_ex && block { print }
       in_ex && /^\.EX/{ block = 1 }' "$1" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g'
}
script="$work/examples.sh"
{
  echo 'set -euo pipefail'
  examples "$src/packaging/kvpack.1.in"
  examples "$src/packaging/kvupdateserver.1.in"
} >"$script"
echo "== the examples"
sed 's/^/  /' "$script"
grep -q '^kvpack sign ' "$script" && grep -q '^kvupdateserver --root site --port' "$script" ||
  fail "the examples no longer sign and serve a release"

# The tools as the pages name them; serving is tried for a moment on a free port rather than
# until Ctrl-C, and the reply is checked to offer the signed package.
mkdir -p "$work/bin" "$work/run/payload"
ln -s "$kvpack_bin" "$work/bin/kvpack"
cat >"$work/bin/kvupdateserver" <<WRAP
#!/usr/bin/env bash
case " \$* " in *" --publish "*) exec "$server_bin" "\$@" ;; esac
args=(); while [ \$# -gt 0 ]; do case "\$1" in --port) shift ;; *) args+=("\$1") ;; esac; shift; done
"$server_bin" "\${args[@]}" --port 0 --port-file "$work/port" >"$work/serve.log" 2>&1 &
pid=\$!
for _ in \$(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
python3 -c 'import sys, urllib.request
print(urllib.request.urlopen("http://127.0.0.1:%s/addons/get_addons.php/get_addons.php?addon=x" % sys.argv[1]).read().decode())' \
  "\$(cat "$work/port")" >"$work/served-reply.xml"
kill \$pid; wait \$pid || true
WRAP
chmod +x "$work/bin/kvupdateserver"
printf '<setup/>\n' >"$work/run/payload/Setup.xml"
echo "payload" >"$work/run/payload/data.txt"

echo "== running them"
(cd "$work/run" && PATH="$work/bin:$PATH" bash "$script") || fail "an example failed"
pkg="$work/run/site/KelvraReader_7.2.0.1.pkg"
sig="$(head -n1 "$pkg.sig")"
grep -q "name=\"Kelvra Reader\".*signature=\"$sig\"" "$work/served-reply.xml" ||
  grep -q "signature=\"$sig\"" "$work/served-reply.xml" || fail "the served reply lacks the signature: $(cat "$work/served-reply.xml")"
grep -q 'version="7.2.0.1"' "$work/served-reply.xml" || fail "the served reply lacks the version"
published="$work/run/published"
cmp -s "$pkg" "$published/htdocs/packages/KelvraReader_7.2.0.1.pkg" || fail "the package was not published"
grep -q 'url="https://updates.example.com/packages/KelvraReader_7.2.0.1.pkg"' \
  "$published/htdocs/addons/get_addons.php/get_addons.php" || fail "the published reply lacks the package URL"
grep -q 'ssl_certificate "/etc/ssl/updates.pem";' "$published/nginx.conf" || fail "the nginx block lacks the certificate"
echo
echo "manual page examples test passed"
