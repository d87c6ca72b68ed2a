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

# The main job: a short spoken recording (espeak-ng), the small Parakeet-shaped model
# folder of the shared test support (no real speech model ships with the repository),
# and a warm-up and a transcription request through serve mode; every envelope is shown.
tools="${VOXL_TOOLS_BUILD_DIR:-$here/build/release-tools}"
cmake -S "$here" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOXL_BUILD_TESTS=ON \
  -DVOXL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$tools" -j "${VOXL_JOBS:-$(nproc)}" --target speech-helper-demo-models >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
espeak-ng -w "$work/speech.wav" "Quorvalen takes the notes of every meeting on this computer."
models="$("$tools/bin/speech-helper-demo-models" "$work/models")"
requests="$(printf '%s\n' \
  "{\"command\":\"warmup\",\"model_directory\":\"$models\"}" \
  "{\"command\":\"transcribe\",\"audio_path\":\"$work/speech.wav\",\"model_directory\":\"$models\",\"language\":\"en\"}")"
echo "Requests:"
echo "$requests"
echo "Envelopes:"
echo "$requests" | "$helper" serve
