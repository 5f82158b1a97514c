#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the test suite with CTest.
# Usage: scripts/test.sh [plain|sanitize|fuzz]
#   plain     the normal build (build-test/)
#   sanitize  everything under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)
#   fuzz      the libFuzzer targets built with clang, each replaying its seed corpus (build-fuzz/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-plain}"
jobs="$(nproc)"

case "$mode" in
  plain)    "$root/scripts/install-deps.sh"; dir=build-test; flags=(-DKV_WERROR=ON); target=() ;;
  sanitize) "$root/scripts/install-deps.sh"; dir=build-asan; flags=(-DKV_SANITIZE=ON); target=() ;;
  fuzz)     "$root/scripts/install-deps.sh" --extras; dir=build-fuzz
            export CC=clang CXX=clang++
            flags=(-DKV_BUILD_FUZZ=ON -DKV_SANITIZE=ON -DKV_BUILD_TESTS=OFF); target=(--target fuzz_all) ;;
  *) echo "usage: $0 [plain|sanitize|fuzz]" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}"
cmake --build "$root/$dir" -j "$jobs" "${target[@]}"

export ASAN_OPTIONS="detect_leaks=1:suppressions=$root/.ci/asan.supp"
export LSAN_OPTIONS="suppressions=$root/.ci/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$root/$dir"
# Most cases wait on timers, servers and child programs rather than compute, so CTest runs
# four of them per core.
ctest --output-on-failure -j "$((jobs * 4))" --timeout 900
