#!/usr/bin/env bash
# The main job: builds the updater and runs it the way the reader starts it, against a private
# settings directory holding a sample parameter string, and shows its log.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-demo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-demo" -j "$(nproc)" --target updater

out="$root/out/demo"
rm -rf "$out"; mkdir -p "$out/config/Kelvra Software" "$out/tmp" "$out/work"
export XDG_CONFIG_HOME="$out/config" TMPDIR="$out/tmp"
[ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
cat > "$out/config/Kelvra Software/Kelvra Reader.conf" <<'CONF'
[General]
Pagelet_UpdateParam="type:\"Update List\",updater:\"Manual\",product:\"Pagelet\",version:\"1.0.0\""
CONF
cd "$out/work"
set +e
"$root/build-demo/update/updater/updater" 2>"$out/updater.log"
status=$?
set -e
cat "$out/updater.log"
echo "updater exited with status $status"
exit "$status"
