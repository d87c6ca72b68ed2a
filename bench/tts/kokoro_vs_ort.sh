#!/usr/bin/env bash
# The vocoder-shaped block, one thread: this runtime against ONNX Runtime on the same
# machine in one run (OpenBLAS overrides of the environment dropped, as in
# bench/ml/silero_vs_ort.sh).
#
#   ORT_NODE_MODULES=/tmp/voxl-ort/node_modules bench/tts/kokoro_vs_ort.sh build/bench
# (onnxruntime-node installed outside the repository with `npm install --ignore-scripts onnxruntime-node`)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build/bench}"
model="$(mktemp --suffix=.onnx)"
trap 'rm -f "$model"' EXIT
"$build/bin/tts_benchmark" --write-vocoder-block="$model"
ours=$(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$build/bin/tts_benchmark" \
  --benchmark_filter='^KokoroVocoderBlock' --benchmark_min_time=3 --benchmark_format=csv 2>/dev/null \
  | awk -F, '/KokoroVocoderBlock/ {print $3}')
theirs=$(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE NODE_PATH="${ORT_NODE_MODULES:?set ORT_NODE_MODULES}" \
  node "$here/bench/tts/vocoder_block_ort.js" "$model")
echo "runtime:      ${ours} ms per second of audio"
echo "ONNX Runtime: ${theirs} ms per second of audio"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio (runtime / ONNX Runtime): %.2f\n", a / b }'
