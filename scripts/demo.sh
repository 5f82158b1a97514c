#!/usr/bin/env bash
# A whole update run, end to end, on this machine only: builds the updater and its tools, makes
# a signed demo package, serves it from a local update server on a free loopback port, plays
# the reader (its settings, its installer and its installation counter) and runs the updater.
#
# With a display the updater's windows open there for you to click through. Without one (or
# with --headless) it runs under Xvfb and answers every dialog with real key presses, as a
# user would, saving a screenshot of each window it sees.
#
# Everything lives in the output folder (default out/demo/): a private XDG_CONFIG_HOME and
# TMPDIR, so your own settings and temporary directory are never touched.
#
# Usage: scripts/demo.sh [--headless] [--server kvupdateserver|nginx] [--no-build] [--build-dir DIR]
#                       [--out DIR] [--jobs N]
#   --headless       use Xvfb and answer the dialogs even when a display is available
#   --server NAME    what serves the update: kvupdateserver (the default), or nginx serving the
#                    release as "kvupdateserver --publish" writes it (nginx-light, installed by
#                    scripts/install-deps.sh --extras; run as your user in a private prefix)
#   --no-build       use the binaries already in the build directory (no install, no build)
#   --build-dir DIR  build directory (default build-demo/)
#   --out DIR        output folder for the log, the screenshots and the work files (default out/demo/)
#   --jobs N         parallel build jobs (default: the number of processors)
#   --lang LANG      the updater's language, as LANGUAGE gives it (zh_CN, zh_TW, ja, de, fr, es;
#                    any other runs in English; default: your environment's)
# Exit status: 0 the update ran from check to installer and counter, 1 it did not, 2 wrong usage.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-demo"
out="$root/out/demo"
headless=0
server=kvupdateserver
do_build=1
jobs="$(nproc)"
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }
bad_usage() { echo "demo: $*" >&2; usage >&2; exit 2; }
# The value of option $1: what follows it ($2), which must be there and not be another option.
value_of() { [ $# -ge 2 ] && [ -n "$2" ] && [ "${2#-}" = "$2" ] || bad_usage "$1 needs a value"; printf '%s' "$2"; }
lang=""
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1 ;;
    --server) server="$(value_of "$@")"; shift ;;
    --no-build) do_build=0 ;;
    --build-dir) build="$(value_of "$@")"; shift ;;
    --out) out="$(value_of "$@")"; shift ;;
    --jobs) jobs="$(value_of "$@")"; shift ;;
    --lang) lang="$(value_of "$@")"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) bad_usage "unknown option $1" ;;
  esac
  shift
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || bad_usage "--jobs needs a whole number of 1 or more, not \"$jobs\""
case "$server" in
  kvupdateserver) ;;
  nginx) nginx_bin="$(PATH="$PATH:/usr/sbin:/sbin" command -v nginx)" ||
           { echo "demo: nginx is not installed (scripts/install-deps.sh --extras installs nginx-light)" >&2; exit 1; } ;;
  *) bad_usage "--server is kvupdateserver or nginx, not \"$server\"" ;;
esac
mkdir -p "$out"
out="$(cd "$out" && pwd)"
build="$(mkdir -p "$build" && cd "$build" && pwd)"

say() { printf '%s\n' "$*"; }
step() { printf '\n== %s\n' "$*"; }

# ---------------------------------------------------------------- build
if [ "$do_build" = 1 ]; then
  step "Building into $build"
  "$root/scripts/install-deps.sh"
  # A fresh build directory is set up for the demo alone; an existing one keeps its own
  # configuration (its build type, its tests), since it may be someone's working build.
  config=()
  [ -f "$build/CMakeCache.txt" ] || config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF)
  cmake -S "$root" -B "$build" ${config[@]+"${config[@]}"} >"$out/build.log" 2>&1 ||
    { cat "$out/build.log"; exit 1; }
  cmake --build "$build" -j "$jobs" --target updater kvpack kvupdateserver >>"$out/build.log" 2>&1 ||
    { tail -n 60 "$out/build.log"; exit 1; }
fi
updater="$build/update/updater/updater"
kvpack="$build/tools/kvpack/kvpack"
server_bin="$build/tools/updateserver/kvupdateserver"
for b in "$updater" "$kvpack" "$server_bin"; do
  [ -x "$b" ] || { echo "demo: $b is missing (build first, or drop --no-build)" >&2; exit 1; }
done

# ---------------------------------------------------------------- a fresh work area
rm -rf "$out/work" "$out/screens"
rm -f "$out/updater.log" "$out/server.log" "$out/summary.txt"
work="$out/work"
config="$work/config"       # XDG_CONFIG_HOME of every program the demo starts
tmp="$work/tmp"             # TMPDIR: the updater's "KelvraPagelet" working directory goes here
site="$work/server"         # the update server's packages and manifest
reader="$work/reader"       # the reader's installation: its installer "installUpdate"
pagelet="$work/pagelet"     # the directory "pageletpath" names: the counter "countinstalltion"
records="$work/records"     # what the installer and the counter were started with
run="$work/run"             # the updater's working directory (holds "UpdaterInfo.xml")
screens="$out/screens"
mkdir -p "$config/Kelvra Software" "$tmp" "$site" "$reader" "$pagelet" "$records" "$run" "$screens" "$work/keys"
export XDG_CONFIG_HOME="$config" TMPDIR="$tmp"
# Caches, data and the runtime directory private as well, so nothing lands in your home.
mkdir -p "$work/cache" "$work/data" "$work/runtime"
chmod 700 "$work/runtime"
export XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

product_version="7.1.5.0425"   # the reader's installed version ("version" parameter)
recorded_version="7.1.5.0500"  # what "UpdaterInfo.xml" records as installed
offered_version="7.2.0.1"      # what the update server offers

# ---------------------------------------------------------------- the reader's programs
# Both record their arguments (one per line, after "argc=N") where the demo can show them.
write_recorder() { # path record-file
  cat >"$1" <<EOF
#!/bin/sh
{ echo "argc=\$#"; for a in "\$@"; do printf '%s\\n' "\$a"; done; } > '$2.part'
mv '$2.part' '$2'
EOF
  chmod 755 "$1"
}
write_recorder "$reader/installUpdate" "$records/installUpdate.args"
write_recorder "$pagelet/countinstalltion" "$records/countinstalltion.args"
cat >"$run/UpdaterInfo.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<updater_info>
  <module name="Kelvra Reader" version="$recorded_version"><file path="bin/reader"/></module>
</updater_info>
EOF

# ---------------------------------------------------------------- the package
step "Making the demo package"
payload="$work/payload"
mkdir -p "$payload/bin" "$payload/doc"
cat >"$payload/Setup.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<setup>
  <file name="bin/reader-update.bin" parameter="" iscommon="false"/>
  <file name="doc/WhatsNew.txt" parameter="" iscommon="true"/>
</setup>
EOF
printf 'Kelvra Reader %s: faster page rendering, fixed printing of forms.\n' "$offered_version" >"$payload/doc/WhatsNew.txt"
# A few megabytes that do not compress, as a real module's binaries would.
head -c 4000000 /dev/urandom >"$payload/bin/reader-update.bin"
# And 400 MB that compress to almost nothing (a blank page cache): quick to download, but the
# unpacking takes about a second, long enough to photograph the window while it unpacks.
head -c 400000000 /dev/zero >"$payload/doc/page-cache.bin"
package="$site/KelvraReader_$offered_version.pkg"
"$kvpack" create -0 "$payload" "$package" >/dev/null
"$kvpack" keygen "$work/keys/demo.key" "$work/keys/demo.pub" >/dev/null
"$kvpack" sign "$work/keys/demo.key" "$package" "Kelvra Reader" "$offered_version" >/dev/null
say "package   $package ($(stat -c %s "$package") bytes)"
say "signature $(cat "$package.sig")  (signed with a demo key made just now)"
"$kvpack" list "$package" | sed 's/^/  /'
cat >"$site/manifest.json" <<EOF
{ "modules": [ { "name": "Kelvra Reader", "version": "$offered_version",
                 "description": "Kelvra Reader $offered_version: faster page rendering and fixed printing of forms.",
                 "package": "$(basename "$package")" } ] }
EOF

# ---------------------------------------------------------------- the update server
wait_for_file() { # file pid: true once file is not empty, false when pid ended first or 10 s passed
  for _ in $(seq 1 100); do [ -s "$1" ] && return 0; kill -0 "$2" 2>/dev/null || return 1; sleep 0.1; done
  return 1
}
start_kvupdateserver() {
  step "Starting the local update server"
  # Paced like a slow line (the query answered after 1.5 s, the package at 1 MiB/s), so the check
  # dialog and the download window stay up long enough to be seen and photographed; on loopback
  # they would be gone before the first frame.
  "$server_bin" --root "$site" --port 0 --port-file "$work/server.port" --query-delay 1500 --rate 1024 \
    >"$out/server.log" 2>&1 &
  pids+=($!)
  wait_for_file "$work/server.port" "$!" ||
    { cat "$out/server.log"; echo "demo: the update server did not start" >&2; exit 1; }
  port="$(tr -d '[:space:]' <"$work/server.port")"
}
# The release published as a static site and served by nginx from a private prefix, in the
# foreground and in one process (no master, no user switch), logging each request as
# kvupdateserver does.
start_nginx() {
  step "Publishing the release and starting nginx"
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  "$server_bin" --root "$site" --publish "$work/published" --base-url "http://127.0.0.1:$port" | sed 's/^/  /'
  local prefix="$work/nginx"
  mkdir -p "$prefix/logs" "$prefix/temp"
  cat >"$prefix/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log;
events { worker_connections 64; }
http {
    log_format demo '\$request_method \$request_uri';
    access_log $out/server.log demo;
    client_body_temp_path $prefix/temp/body;
    proxy_temp_path $prefix/temp/proxy;
    fastcgi_temp_path $prefix/temp/fastcgi;
    uwsgi_temp_path $prefix/temp/uwsgi;
    scgi_temp_path $prefix/temp/scgi;
    # The package at 1 MiB/s, so the download window stays up long enough to be seen.
    limit_rate 1m;
    include $work/published/nginx.conf;
}
EOF
  : >"$out/server.log"
  "$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" >"$prefix/logs/stdout.log" 2>&1 &
  pids+=($!)
  wait_for_file "$prefix/nginx.pid" "$!" ||
    { cat "$prefix/logs/error.log" "$prefix/logs/stdout.log"; echo "demo: nginx did not start" >&2; exit 1; }
}
"start_$server"
endpoint="http://127.0.0.1:$port/addons/get_addons.php"
say "$server serves the update at $endpoint"

# ---------------------------------------------------------------- settings
# Written as the QSettings INI files of the two applications, in the private XDG_CONFIG_HOME.
ini_quote() { local v="${1//\\/\\\\}"; printf '"%s"' "${v//\"/\\\"}"; }
param="type:\"Update List\",updater:\"Manual\",product:\"Kelvra Reader\",version:\"$product_version\",pageletpath:\"$pagelet\""
{
  echo "[General]"
  echo "Pagelet_UpdateParam=$(ini_quote "$param")"
  echo "Pagelet_UpdateOldPath=$(ini_quote "$reader")"
} >"$config/Kelvra Software/Kelvra Reader.conf"
{
  echo "[General]"
  echo "UpdateServerCN=$(ini_quote "$endpoint")"
  echo "UpdateServerUS=$(ini_quote "$endpoint")"
  echo "PackagePublicKey=$(ini_quote "$(tr -d '[:space:]' <"$work/keys/demo.pub")")"
} >"$config/Kelvra Software/Kelvra Updater.conf"
say "reader settings  $config/Kelvra Software/Kelvra Reader.conf"
say "updater settings $config/Kelvra Software/Kelvra Updater.conf"
say "parameters       $param"

# ---------------------------------------------------------------- the display
if [ "$headless" = 0 ] && [ -z "${DISPLAY:-}" ]; then headless=1; fi
if [ "$headless" = 1 ]; then
  step "Starting Xvfb"
  # Display numbers are shared by everyone on the machine (abstract sockets) while lock files
  # live in each one's own /tmp, so a number is picked here, checked free, and the server that
  # answers on it is checked to be ours (by its screen width) before it is used.
  started=0
  for _ in $(seq 1 8); do
    number=$((1000 + RANDOM % 20000))
    width=$((1024 + number % 97))
    grep -q "@/tmp/.X11-unix/X$number\$" /proc/net/unix 2>/dev/null && continue
    [ -e "/tmp/.X$number-lock" ] && continue
    : >"$work/display"
    exec 3>"$work/display"
    Xvfb ":$number" -displayfd 3 -screen 0 "${width}x768x24" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    for _ in $(seq 1 100); do [ -s "$work/display" ] && break; kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
    if [ -s "$work/display" ] && [ "$(DISPLAY=":$number" xdotool getdisplaygeometry 2>/dev/null)" = "$width 768" ]; then
      pids+=("$xvfb_pid")
      started=1
      break
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  done
  [ "$started" = 1 ] || { cat "$work/xvfb.log"; echo "demo: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$number"
  # Xvfb has only software GL, which the updater's plain widgets never use; without the GL
  # integration the run does not load mesa's driver, whose unloading at exit leaves
  # allocations the leak checker cannot attribute.
  export QT_XCB_GL_INTEGRATION=none
  say "virtual display $DISPLAY"
fi
export QT_QPA_PLATFORM=xcb
# The updater's log lines with the time of day, so the log reads as a timeline.
export QT_MESSAGE_PATTERN='%{time hh:mm:ss.zzz} %{if-warning}warning: %{endif}%{if-critical}critical: %{endif}%{message}'

# The updater takes its language from the first of LANGUAGE's entries it speaks.
if [ -n "$lang" ]; then export LANGUAGE="$lang"; say "language $LANGUAGE"; fi

# ---------------------------------------------------------------- the run
step "Running the updater"
(cd "$run" && exec "$updater") >"$out/updater.log" 2>&1 &
updater_pid=$!

# Watches for the updater's windows, photographs each one once and, headless, answers the
# questions with the Return key (the default button: "OK", "Install").
shots=0
declare -A seen=()
kind_of() { # width height title
  case "$1x$2" in
    400x*) echo checking ;; # 400 x 91 as built; not fixed, so the layout may make it taller
    404x139) echo message ;;
    604x222) echo download ;;
    *) [ "$3" = "Kelvra Reader" ] && echo warning || echo window ;;
  esac
}
# The download window once more while the package is unpacked: the worker logs the verified
# signature just before it unpacks, and the window then says "Unpacking the update...".
shot_unpacking=0
watch_unpacking() {
  [ "$shot_unpacking" = 0 ] && grep -qF 'package signature verified' "$out/updater.log" 2>/dev/null || return 0
  shot_unpacking=1
  sleep 0.3   # a third of the unpacking: the bar has moved
  local id
  for id in $(xdotool search --onlyvisible --pid "$updater_pid" 2>/dev/null); do
    [ "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null | sed -n 's/^WIDTH=//p')" = 604 ] || continue
    shots=$((shots + 1))
    import -window "$id" "$screens/$(printf '%02d' "$shots")-download-unpacking.png" 2>/dev/null &&
      say "screenshot $(printf '%02d' "$shots")-download-unpacking.png (the window while it unpacks)"
  done
}
watch_windows() {
  local id geo w h title kind name
  for id in $(xdotool search --onlyvisible --pid "$updater_pid" 2>/dev/null); do
    [ -n "${seen[$id]:-}" ] && continue
    geo="$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
    w="$(sed -n 's/^WIDTH=//p' <<<"$geo")"; h="$(sed -n 's/^HEIGHT=//p' <<<"$geo")"
    title="$(xdotool getwindowname "$id" 2>/dev/null || true)"
    kind="$(kind_of "$w" "$h" "$title")"
    seen[$id]=1
    sleep 0.3   # let it paint
    shots=$((shots + 1))
    name="$(printf '%02d-%s.png' "$shots" "$kind")"
    import -window "$id" "$screens/$name" 2>/dev/null && say "screenshot $name (${w}x${h} \"$title\")"
    if [ "$headless" = 1 ] && { [ "$kind" = message ] || [ "$kind" = warning ]; }; then
      xdotool windowfocus --sync "$id" 2>/dev/null || true
      sleep 0.2
      xdotool key --clearmodifiers Return
      say "pressed Return on the $kind"
    fi
  done
}
deadline=$((SECONDS + 180))
while kill -0 "$updater_pid" 2>/dev/null; do
  watch_unpacking
  watch_windows
  if [ $SECONDS -gt $deadline ]; then
    say "demo: the updater is still running after 180 seconds; stopping it"
    kill "$updater_pid" 2>/dev/null || true
    break
  fi
  sleep 0.1
done
set +e
wait "$updater_pid"
status=$?
set -e
# The counter is started detached and may finish after the updater.
for _ in $(seq 1 50); do [ -s "$records/countinstalltion.args" ] && break; sleep 0.1; done

# ---------------------------------------------------------------- what happened
show_args() { # record-file
  if [ -s "$1" ]; then
    local n; n="$(head -n1 "$1")"
    if [ "${n#argc=}" = 0 ]; then printf '    started with no arguments'; else printf '    started with %s argument(s):' "${n#argc=}"; fi
    tail -n +2 "$1" | while IFS= read -r a; do printf ' "%s"' "$a"; done
    printf '\n'
  else
    printf '    not started\n'
  fi
}
{
  echo "== What happened"
  echo "Update check (requests the update server received):"
  grep -E '^GET [^ ]*/addons/get_addons.php' "$out/server.log" | sed 's/^/    /' || echo "    none"
  echo "Download:"
  grep -E '^GET /packages/' "$out/server.log" | sed 's/^/    /' || echo "    none"
  dl="$tmp/KelvraPagelet/$(basename "$package")"
  if [ -f "$dl" ]; then
    echo "    saved as $dl ($(stat -c %s "$dl") bytes)"
  fi
  grep -E 'package signature|unsigned package' "$out/updater.log" | sed 's/^/    /' || true
  echo "Unpacked files ($tmp/KelvraPagelet/uncompress):"
  if [ -d "$tmp/KelvraPagelet/uncompress" ]; then
    (cd "$tmp/KelvraPagelet/uncompress" && find . -type f -printf '    %P (%s bytes)\n' | sort)
  else
    echo "    none"
  fi
  echo "Installer $reader/installUpdate:"
  show_args "$records/installUpdate.args"
  grep -F 'excute result:' "$out/updater.log" | sed 's/^.*excute result:/    exit status as logged:/' || true
  echo "Counter $pagelet/countinstalltion:"
  show_args "$records/countinstalltion.args"
  echo "Screenshots ($screens):"
  ls "$screens" 2>/dev/null | sed 's/^/    /'
  echo "Updater log: $out/updater.log"
  echo "Updater exit status: $status"
} | tee "$out/summary.txt"

ok=1
[ "$status" = 0 ] || ok=0
[ -s "$records/installUpdate.args" ] || ok=0
[ -s "$records/countinstalltion.args" ] || ok=0
if [ "$ok" = 1 ]; then
  say "Demo finished: the update ran from check to installer and counter."
  exit 0
fi
say "Demo did not complete (see $out/updater.log and $out/server.log)."
exit 1
