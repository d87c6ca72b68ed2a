#!/usr/bin/env bash
# Installs what is missing, builds the programs in Release, and runs the main job.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"

build="${VOXL_RELEASE_BUILD_DIR:-$here/build/release}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOXL_BUILD_TESTS=OFF \
  -DVOXL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "${VOXL_JOBS:-$(nproc)}"

shopt -s nullglob
programs=("$build"/bin/quorvalen-*)
if ((${#programs[@]} == 0)); then
  echo "No helper program is built yet."
  exit 0
fi
for program in "${programs[@]}"; do
  echo "== $(basename "$program") --help"
  "$program" --help || true
done
