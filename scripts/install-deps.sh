#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; skips what is present.
# Usage: scripts/install-deps.sh [--extras]   (--extras: benchmark and fuzzing peers too)
set -euo pipefail

core=(build-essential cmake pkg-config qtbase5-dev qtbase5-dev-tools liblzma-dev
      libgtest-dev libgmock-dev libssl-dev libbenchmark-dev xz-utils
      xvfb xdotool imagemagick x11-utils
      qttools5-dev-tools qttranslations5-l10n   # lupdate/lrelease, Qt's own button texts
      fonts-noto-cjk                            # Chinese and Japanese in the demo's windows
      dpkg-dev file lintian)   # the Debian packages (scripts/package.sh) and their test
extras=(clang clang-format libclang-rt-14-dev libpugixml-dev libxml2-dev curl
        nginx-light openssl)   # the static-site tests and `scripts/demo.sh --server nginx`

want=("${core[@]}")
[ "${1:-}" = "--extras" ] && want+=("${extras[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
