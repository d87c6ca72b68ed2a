// libFuzzer target for the request decoder: every input is one request line. It must
// decode or give a HelperError; anything else (a crash, a sanitizer report, another
// exception) is a finding.
//
// Build (clang) and run, from the repository root:
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVOXL_SANITIZE=ON -DVOXL_BUILD_FUZZERS=ON \
//     -DVOXL_BUILD_TESTS=OFF -DVOXL_BUILD_BENCHMARKS=OFF && cmake --build build/fuzz --target speech_request_fuzzer
//   mkdir -p /tmp/request-corpus && build/fuzz/bin/speech_request_fuzzer /tmp/request-corpus \
//     speech-helper/fuzz/seeds -max_total_time=600 -rss_limit_mb=3072

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "speech-helper/HelperError.h"
#include "speech-helper/SpeechRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto request =
        QuorvalenSpeechHelper::SpeechRequest::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    // A decoded request compares equal to itself (every field is read back).
    if (!(request == request)) __builtin_trap();
  } catch (const QuorvalenSpeechHelper::HelperError&) {
  }
  return 0;
}
