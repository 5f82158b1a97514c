#!/usr/bin/env bash
# What kvpack leaves on disk when things go wrong, with the real tool: a signature or a key pair
# that cannot be written whole is not written at all (file-size limit), key files say what they
# are and sign takes only a private key (of the pair given), and create replaces nothing but a
# regular file.
#
# Usage: kvpack_files_test.sh KVPACK
set -uo pipefail
kvpack="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/kvpack-files.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
check() { # description command...
  local what="$1"; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
# Runs kvpack under a file-size limit of 0 blocks, its output through a pipe (which the limit
# does not cover) into out.txt; the status is kvpack's.
limited() { (ulimit -f 0; exec "$kvpack" "$@") 2>&1 | cat >out.txt; return "${PIPESTATUS[0]}"; }
status_of() { "$@" >out.txt 2>&1; echo $?; }

mkdir tree && echo "payload" >tree/a.txt
"$kvpack" create tree p.pkg >/dev/null || { echo "cannot make a package"; exit 1; }
"$kvpack" keygen k.key k.pub >/dev/null || { echo "cannot make a key pair"; exit 1; }
"$kvpack" keygen other.key other.pub >/dev/null || exit 1

# --- version
check "--version prints the project's version" grep -qE '^kvpack [0-9]+\.[0-9]+\.[0-9]+$' <("$kvpack" --version)

# --- sign cannot write PKG.sig
limited sign k.key p.pkg M 1.0; status=$?
check "sign under a file-size limit fails (status $status)" test "$status" = 1
check "sign says why" grep -q 'p.pkg.sig: cannot write' out.txt
check "no PKG.sig (nor a temporary file) is left" test -z "$(ls -A | grep -F 'p.pkg.sig')"
"$kvpack" sign k.key p.pkg M 1.0 >/dev/null
cp p.pkg.sig good.sig
limited sign k.key p.pkg M 2.0
check "a failed sign leaves the earlier PKG.sig as it was" cmp -s p.pkg.sig good.sig

# --- keygen cannot write
limited keygen n.key n.pub; status=$?
check "keygen under a file-size limit fails (status $status)" test "$status" = 1
check "a failed keygen leaves no file" test -z "$(ls -A | grep -F 'n.')"
check "the retry makes the pair" test "$(status_of "$kvpack" keygen n.key n.pub)" = 0
check "keygen still refuses to overwrite" test "$(status_of "$kvpack" keygen n.key other.pub)" = 1

# --- key files say what they are; sign takes only the private key of its pair
check "the private key file says what it is" grep -qx '# kvpack Ed25519 private key: keep it secret' <(head -n1 k.key)
check "the public key file is the bare base64 line the updater's setting takes" \
  test "$(wc -l <k.pub)" = 1 -a "$(base64 -d <k.pub | wc -c)" = 32
rm -f p.pkg.sig
check "sign refuses a public key (status 1)" test "$(status_of "$kvpack" sign k.pub p.pkg M 1.0)" = 1
check "and says so" grep -q 'not a private key file' out.txt
tail -n1 k.key >headerless.key
check "sign refuses a private seed without its header" test "$(status_of "$kvpack" sign headerless.key p.pkg M 1.0)" = 1
check "sign --key refuses another pair's private key" \
  test "$(status_of "$kvpack" sign --key k.pub other.key p.pkg M 1.0)" = 1
check "and says so" grep -q 'is not the private key of k.pub' out.txt
check "nothing was written by the refusals" test ! -e p.pkg.sig
check "sign --key with the right pair signs" test "$(status_of "$kvpack" sign --key k.pub k.key p.pkg M 1.0)" = 0
check "the signature verifies" test "$(status_of "$kvpack" verify --key k.pub p.pkg)" = 0
check "verify refuses a private key as PUB" test "$(status_of "$kvpack" verify --key k.key p.pkg)" = 1

# --- create replaces only a regular OUT
mkfifo fifo
ln -s target.pkg link.pkg
mkdir dir.pkg
for out in fifo link.pkg dir.pkg; do
  status="$(status_of timeout 20 "$kvpack" create tree "$out")"
  check "create refuses $out (status $status)" test "$status" = 1
done
check "the FIFO is still a FIFO" test -p fifo
check "the symbolic link is still a link, its target not made" test -L link.pkg -a ! -e target.pkg
if [ "$(id -u)" = 0 ] && [ -c /dev/full ]; then
  check "create refuses /dev/full" test "$(status_of "$kvpack" create tree /dev/full)" = 1
  check "/dev/full is still a device" test -c /dev/full
fi
echo "old" >regular.pkg
ln regular.pkg hardlink-to-old
check "create replaces a regular OUT" test "$(status_of "$kvpack" create tree regular.pkg)" = 0
check "by a new file (the old one is untouched, so the replacement is a rename)" \
  test "$(cat hardlink-to-old)" = old -a "$(status_of "$kvpack" verify regular.pkg)" = 0

[ "$failures" = 0 ] && echo "kvpack files test passed" || { echo "$failures check(s) failed"; exit 1; }
