#!/bin/bash
# The download window's longest freeze through a whole update of PACKAGE (signed here with a
# fresh key that the run trusts), served by the local update server, RUNS times (default 3).
#   run_responsive_bench.sh BUILD_DIR PACKAGE [RUNS]
set -eu
build=$(cd "${1:?build directory}" && pwd)
source_package=${2:?package}
runs=${3:-3}
bench=$build/bench/responsive/bench_responsive
kvpack=$build/tools/kvpack/kvpack
server=$build/tools/updateserver/kvupdateserver
for b in "$bench" "$kvpack" "$server"; do
    [ -x "$b" ] || { echo "missing $b (build target bench_responsive_all)" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kvresponsive-XXXXXX")
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/site" "$work/keys"
package=$work/site/update.pkg
cp "$source_package" "$package"
"$kvpack" keygen "$work/keys/k.key" "$work/keys/k.pub" >/dev/null
"$kvpack" sign "$work/keys/k.key" "$package" "Kelvra Reader" "7.2.0.1"
echo '{ "modules": [] }' >"$work/site/manifest.json"
"$server" --root "$work/site" --port 0 --port-file "$work/port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(tr -d '[:space:]' <"$work/port")
echo "package: $(stat -c %s "$package") bytes, $("$kvpack" list "$package" | sed -n 's/.*unpacked \([0-9]*\).*/\1/p') bytes unpacked"
for i in $(seq "$runs"); do
    r=$work/run
    rm -rf "$r"; mkdir -p "$r/tmp" "$r/config/Kelvra Software"
    printf '[General]\nPackagePublicKey=%s\n' "$(head -1 "$work/keys/k.pub")" \
        >"$r/config/Kelvra Software/Kelvra Updater.conf"
    mkdir -p -m 700 "$r/tmp/runtime"
    printf "run %d: " "$i"
    XDG_RUNTIME_DIR=$r/tmp/runtime XDG_CONFIG_HOME=$r/config TMPDIR=$r/tmp QT_QPA_PLATFORM=offscreen \
        "$bench" "http://127.0.0.1:$port/packages/update.pkg" "$(stat -c %s "$package")" "$package.sig"
done
