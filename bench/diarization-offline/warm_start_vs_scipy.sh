#!/usr/bin/env bash
# The warm start's centroid linkage beside scipy's (Debian python3-scipy, one BLAS thread),
# on the same kind of data, on one core, in one run.
#
#   bench/diarization-offline/warm_start_vs_scipy.sh build/bench [core]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build/bench}"
core="${2:-2}"
echo "scipy centroid linkage (n seconds):"
OPENBLAS_NUM_THREADS=1 taskset -c "$core" /usr/bin/python3 "$here/bench/diarization-offline/scipy_centroid_linkage.py" 1000 5000
echo "warm start (n milliseconds):"
OPENBLAS_NUM_THREADS=1 taskset -c "$core" "$build/bin/diarization_offline_benchmark" --benchmark_filter='^WarmStart' \
  --benchmark_format=csv 2>/dev/null | awk -F, '/WarmStart/ {split($1, name, "/"); print name[2], $3}'
