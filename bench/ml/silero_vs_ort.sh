#!/usr/bin/env bash
# Silero VAD v5, one window with state, one thread: this runtime against ONNX Runtime
# on the same machine in one run. Benchmarks as a user's machine runs them: the
# OpenBLAS overrides of this workplace's environment are dropped.
#
#   ORT_NODE_MODULES=/tmp/voxl-ort/node_modules bench/ml/silero_vs_ort.sh build/bench
# (onnxruntime-node installed outside the repository with `npm install --ignore-scripts onnxruntime-node`)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build/bench}"
model="${VOXL_CACHE_DIR:-$here/.cache}/models/silero_vad_v5.onnx"
ours=$(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE VOXL_CACHE_DIR="$(dirname "$(dirname "$model")")" \
  "$build/bin/ml_benchmark" --benchmark_filter='^SileroWindow$' --benchmark_min_time=2 --benchmark_format=csv 2>/dev/null \
  | awk -F, '/SileroWindow/ {print $3}')
theirs=$(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE NODE_PATH="${ORT_NODE_MODULES:?set ORT_NODE_MODULES}" \
  node "$here/bench/ml/silero_ort.js" "$model")
core=$(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_VERBOSE=2 "$build/bin/ml_benchmark" \
  --benchmark_filter=NONE 2>&1 | awk '/^Core:/ {print $2}')
echo "OpenBLAS kernel: ${core:-unknown}"
echo "runtime:      ${ours} us per window"
echo "ONNX Runtime: ${theirs} us per window"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio (runtime / ONNX Runtime): %.2f\n", a / b }'
