#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"

build="${VOXL_TEST_BUILD_DIR:-$here/build/asan}"
jobs="${VOXL_JOBS:-$(nproc)}"

# The tree's own rules first: layering and declared dependencies, then formatting.
# VOXL_FORMAT_CHECK=report lists unformatted files without failing.
"$here/scripts/check-layering.py" "$here"
if [ "${VOXL_FORMAT_CHECK:-enforce}" = report ]; then
  "$here/scripts/check-format.sh" || echo "format: reported only (VOXL_FORMAT_CHECK=report)" >&2
else
  "$here/scripts/check-format.sh"
fi

# -O1 with line tables only: the sanitizers' own recommendation, and about three times
# cheaper to compile than -O2 -g, which matters on a two-core machine.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVOXL_SANITIZE=ON \
  -DVOXL_BUILD_BENCHMARKS=OFF -DVOXL_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

# Leak checking stays on; the sanitizers stop at the first error.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export VOXL_CACHE_DIR="${VOXL_CACHE_DIR:-$here/.cache}"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 900 "$@"
