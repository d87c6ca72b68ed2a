#!/usr/bin/env bash
# Builds the test programs of the libraries that share work between threads (the model
# runtime, recognition, the speech helper, streaming diarization) with ThreadSanitizer
# and runs them, each from its build folder as CTest would. Extra arguments go to every
# test program (a --gtest_filter, say).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build="${VOXL_TSAN_BUILD_DIR:-$here/build/tsan}"
jobs="${VOXL_JOBS:-$(nproc)}"
# test program -> the folder it belongs to
declare -A programs=(
  [platform_ml_test]=platform/ml
  [speech_asr_test]=speech/asr
  [speech_helper_test]=speech-helper
  [speech_diarization_streaming_test]=speech/diarization-streaming
)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DVOXL_SANITIZE_THREAD=ON -DVOXL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${!programs[@]}"

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export VOXL_CACHE_DIR="${VOXL_CACHE_DIR:-$here/.cache}"
passed=0
failed=0
for program in "${!programs[@]}"; do
  log="$build/$program.tsan.log"
  if (cd "$build/${programs[$program]}" && "$build/bin/$program" "$@") >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "$program: $(grep -E '^\[  PASSED  \]' "$log" || echo passed)"
  else
    failed=$((failed + 1))
    echo "$program: FAILED (see $log)"
    grep -E '^(WARNING: ThreadSanitizer|SUMMARY|\[  FAILED  \])' "$log" | head -20 || true
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
