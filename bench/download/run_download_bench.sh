#!/bin/sh
# Serves a file (1 GiB by default) from nginx on 127.0.0.1 with a private configuration and
# downloads it to a file, alternately with our downloader and with curl.
#   run_download_bench.sh <build dir configured with -DKV_BUILD_BENCH=ON> [pairs]
# SIZE_MIB overrides the file size. Prints each run, then medians, the ratio and our peak RSS.
set -eu
build=${1:?build directory}
pairs=${2:-5}
size_mib=${SIZE_MIB:-1024}
driver=$build/bench/download/kv_download_bench
[ -x "$driver" ] || { echo "missing $driver (build target kv_download_bench)" >&2; exit 2; }
command -v nginx >/dev/null || { echo "nginx (nginx-light) not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kvdlbench-XXXXXX")
nginx_pid=
cleanup() {
    # Under set -e a failing test here would end the trap before the folder is gone: the
    # killed server's wait status is always non-zero.
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/www" "$work/logs" "$work/tmp"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"

# A free loopback port: bind to 0, read it back, release it for nginx.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path $work/tmp;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
url=http://127.0.0.1:$port/big.bin
i=0
until curl -s -o /dev/null -r 0-0 "$url"; do
    i=$((i + 1)); [ $i -lt 50 ] || { echo "nginx did not start" >&2; cat "$work/logs/error.log" >&2; exit 1; }
    sleep 0.1
done

ours() {
    rm -f "$work/out.bin"
    line=$(env -u http_proxy -u https_proxy "$driver" "$url" "$work/out.bin")
    cmp -s "$work/out.bin" "$work/www/big.bin" || { echo "our download differs" >&2; exit 1; }
    echo "$line" | tr ' ' '\n' | awk -F= '$1=="mib_per_s"{r=$2} $1=="peak_rss_kib"{m=$2} END{print r, m}'
}
theirs() {
    rm -f "$work/out.bin"
    curl -s --noproxy '*' -o "$work/out.bin" -w '%{size_download} %{time_total}\n' "$url" |
        awk '{printf "%.1f\n", $1 / 1048576 / $2}'
}

: >"$work/ours" ; : >"$work/curl" ; : >"$work/rss"
n=1
while [ $n -le "$pairs" ]; do
    # Alternate who goes first, so neither always finds a warmer cache.
    if [ $((n % 2)) -eq 1 ]; then
        set -- $(ours); c=$(theirs)
    else
        c=$(theirs); set -- $(ours)
    fi
    echo "$1" >>"$work/ours"; echo "$2" >>"$work/rss"; echo "$c" >>"$work/curl"
    echo "pair $n: ours ${1} MiB/s (peak RSS ${2} KiB), curl ${c} MiB/s, ratio $(awk -v a="$1" -v b="$c" 'BEGIN{printf "%.2f", a/b}')"
    n=$((n + 1))
done
median() { sort -n "$1" | awk '{v[NR]=$1} END{if (NR%2) print v[(NR+1)/2]; else printf "%.1f\n", (v[NR/2]+v[NR/2+1])/2}'; }
paste -d' ' "$work/ours" "$work/curl" | awk '{printf "%.4f\n", $1/$2}' >"$work/ratio"
echo "file: ${size_mib} MiB, pairs: $pairs"
echo "median ours: $(median "$work/ours") MiB/s"
echo "median curl: $(median "$work/curl") MiB/s"
echo "median ratio ours/curl: $(median "$work/ratio")"
echo "peak RSS ours (max over runs): $(sort -n "$work/rss" | tail -1) KiB"

# The resumed case: stopped at half and continued by a new downloader with Range and If-Range,
# against one uninterrupted download of ours, alternating who goes first.
seconds() {
    rm -f "$work/out.bin"
    line=$(env -u http_proxy -u https_proxy "$driver" "$@" "$url" "$work/out.bin")
    cmp -s "$work/out.bin" "$work/www/big.bin" || { echo "our download differs ($*)" >&2; exit 1; }
    echo "$line" | grep -q 'ok=1' || { echo "our download failed ($*): $line" >&2; exit 1; }
    echo "$line" | tr ' ' '\n' | awk -F= '$1=="seconds"{print $2}'
}
: >"$work/whole" ; : >"$work/resumed"
n=1
while [ $n -le "$pairs" ]; do
    if [ $((n % 2)) -eq 1 ]; then
        w=$(seconds); r=$(seconds --interrupt-at-half)
    else
        r=$(seconds --interrupt-at-half); w=$(seconds)
    fi
    echo "$w" >>"$work/whole"; echo "$r" >>"$work/resumed"
    echo "resume pair $n: uninterrupted ${w} s, interrupted at 50 % and continued ${r} s"
    n=$((n + 1))
done
mw=$(median "$work/whole"); mr=$(median "$work/resumed")
echo "median uninterrupted: $mw s"
echo "median interrupted and continued: $mr s"
echo "continued / downloading twice: $(awk -v r="$mr" -v w="$mw" 'BEGIN{printf "%.3f", r / (2 * w)}') (goal: at most 0.6)"
