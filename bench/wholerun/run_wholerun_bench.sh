#!/bin/bash
# A whole update run, measured side by side with a hand-made script doing the same job:
#   ours:  the updater (offscreen, an automatic run) asks the local update server, downloads
#          the package, checks its signature (SHA-512 statement, Ed25519) and its CRC and
#          unpacks it; timed from its start until the last packaged file is complete.
#   peer:  curl downloads the package, openssl computes its SHA-512 and checks the Ed25519
#          signature over the same statement, lzma_peer (liblzma) unpacks it into the files.
# Both under /usr/bin/time -v (peak RSS), interleaved, medians of RUNS (default 5).
#   run_wholerun_bench.sh BUILD_DIR TREE [RUNS]
# TREE is packed once with kvpack create (default preset); PACKAGE=file reuses a package.
set -eu
build=$(cd "${1:?build directory}" && pwd)
tree=${2:?tree to pack}
runs=${3:-5}
updater=$build/update/updater/updater
kvpack=$build/tools/kvpack/kvpack
server=$build/tools/updateserver/kvupdateserver
peer=$build/bench/unpack/lzma_peer
for b in "$updater" "$kvpack" "$server" "$peer"; do
    [ -x "$b" ] || { echo "missing $b (build target bench_wholerun)" >&2; exit 2; }
done
for t in curl openssl /usr/bin/time; do
    command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvwholerun-XXXXXX")
server_pid=
cleanup() {
    # Under set -e a failing test here would end the trap before the folder is gone: the
    # killed server's wait status is always non-zero.
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/site" "$work/keys" "$work/config/Kelvra Software" "$work/reader"

module="Kelvra Reader"
version="7.2.0.1"
package=$work/site/update.pkg
if [ -n "${PACKAGE:-}" ]; then cp "$PACKAGE" "$package"; else "$kvpack" create "$tree" "$package" >/dev/null; fi
"$kvpack" keygen "$work/keys/k.key" "$work/keys/k.pub" >/dev/null
"$kvpack" sign "$work/keys/k.key" "$package" "$module" "$version"
cat >"$work/site/manifest.json" <<JSON
{ "modules": [ { "name": "$module", "version": "$version", "description": "bench",
                 "package": "update.pkg" } ] }
JSON
# The last file in index order is the last one written.
last=$("$kvpack" list "$package" | tail -1)
last_size=$(echo "$last" | awk '{print $1}')
last_name=$(echo "$last" | sed -E 's/^ *[0-9]+  //')
pkg_bytes=$(stat -c %s "$package")
unpacked=$("$kvpack" list "$package" | sed -n 's/.*unpacked \([0-9]*\).*/\1/p')
entries=$("$kvpack" list "$package" | sed -n 's/^entries: *//p')

"$server" --root "$work/site" --port 0 --port-file "$work/port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(tr -d '[:space:]' <"$work/port")
endpoint="http://127.0.0.1:$port/addons/get_addons.php"

# The peer's key as PEM (the DER prefix of an Ed25519 public key, then its 32 bytes).
pub_b64=$(head -1 "$work/keys/k.pub")
{ echo "-----BEGIN PUBLIC KEY-----"
  { printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'; echo "$pub_b64" | base64 -d; } | base64 -w0
  echo; echo "-----END PUBLIC KEY-----"; } >"$work/keys/k.pem"
head -1 "$package.sig" | base64 -d >"$work/keys/sig.bin"

cat >"$work/peer.sh" <<PEER
#!/bin/bash
set -eu
d=\$1
curl -s -o "\$d/update.pkg" "http://127.0.0.1:$port/packages/update.pkg"
digest=\$(openssl dgst -sha512 -hex "\$d/update.pkg" | sed 's/.*= //')
printf 'Kelvra Pagelet update package signature 1\nmodule: %s\nversion: %s\nsha512: %s\n' \
  "$module" "$version" "\$digest" >"\$d/statement"
openssl pkeyutl -verify -pubin -inkey "$work/keys/k.pem" -rawin -in "\$d/statement" \
  -sigfile "$work/keys/sig.bin" >/dev/null
"$peer" "\$d/update.pkg" "\$d/out"
PEER
chmod +x "$work/peer.sh"

now() { date +%s.%N; }
rss_of() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }

run_ours() {
    local r=$work/ours
    rm -rf "$r"; mkdir -p "$r/tmp" "$r/config/Kelvra Software"
    printf '[General]\nUpdateServerCN=%s\nUpdateServerUS=%s\nPackagePublicKey=%s\n' \
        "$endpoint" "$endpoint" "$pub_b64" >"$r/config/Kelvra Software/Kelvra Updater.conf"
    printf '[General]\nPagelet_UpdateParam="type:\\"Update List\\",updater:\\"Auto\\",product:\\"Kelvra Reader\\",version:\\"7.1.5.0425\\",pageletpath:\\"%s\\""\nPagelet_UpdateOldPath=%s\n' \
        "$work/reader" "$work/reader" >"$r/config/Kelvra Software/Kelvra Reader.conf"
    local target="$r/tmp/KelvraPagelet/uncompress/$last_name"
    local start; start=$(now)
    XDG_CONFIG_HOME=$r/config TMPDIR=$r/tmp QT_QPA_PLATFORM=offscreen \
        /usr/bin/time -v -o "$r/time.txt" "$updater" >"$r/log.txt" 2>&1 &
    local pid=$!
    until [ "$(stat -c %s "$target" 2>/dev/null || echo -1)" = "$last_size" ]; do
        kill -0 "$pid" 2>/dev/null || { echo "updater ended early:" >&2; tail "$r/log.txt" >&2; exit 1; }
        sleep 0.01
    done
    local end; end=$(now)
    # The run now waits at the install question: its work is done.
    kill -TERM $(pgrep -P "$pid") 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "$(echo "$end - $start" | bc) $(rss_of "$r/time.txt")"
}

run_peer() {
    local r=$work/peer
    rm -rf "$r"; mkdir -p "$r"
    local start; start=$(now)
    /usr/bin/time -v -o "$r/time.txt" "$work/peer.sh" "$r" >/dev/null
    local end; end=$(now)
    [ "$(stat -c %s "$r/out/$last_name")" = "$last_size" ] || { echo "peer did not unpack" >&2; exit 1; }
    echo "$(echo "$end - $start" | bc) $(rss_of "$r/time.txt")"
}

echo "package: $pkg_bytes bytes, $entries entries, $unpacked bytes unpacked"
ours_t=(); peer_t=(); ours_rss=0; peer_rss=0
for i in $(seq "$runs"); do
    read -r t rss < <(run_ours); ours_t+=("$t"); [ "$rss" -gt "$ours_rss" ] && ours_rss=$rss
    read -r pt prss < <(run_peer); peer_t+=("$pt"); [ "$prss" -gt "$peer_rss" ] && peer_rss=$prss
    printf 'run %d: updater %6.2f s, %6.1f MiB peak RSS | curl+openssl+liblzma %6.2f s, %6.1f MiB peak RSS\n' \
        "$i" "$t" "$(echo "$rss / 1024" | bc -l)" "$pt" "$(echo "$prss / 1024" | bc -l)"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
mo=$(median "${ours_t[@]}"); mp=$(median "${peer_t[@]}")
printf 'medians of %d: updater %.2f s, peer %.2f s, ratio %.3f; peak RSS updater %.1f MiB, peer %.1f MiB\n' \
    "$runs" "$mo" "$mp" "$(echo "$mo / $mp" | bc -l)" "$(echo "$ours_rss / 1024" | bc -l)" \
    "$(echo "$peer_rss / 1024" | bc -l)"
