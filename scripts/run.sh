#!/usr/bin/env bash
# Installs what is missing, builds the programs in Release, and runs the main job.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"

build="${VOXL_RELEASE_BUILD_DIR:-$here/build/release}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOXL_BUILD_TESTS=OFF \
  -DVOXL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "${VOXL_JOBS:-$(nproc)}"

helper="$build/bin/quorvalen-speech-helper"
if [ ! -x "$helper" ]; then
  echo "The speech helper is not built yet. Programs built so far:"
  ls "$build/bin" | grep '^quorvalen-' || true
  exit 0
fi
