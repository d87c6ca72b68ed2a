// The synthesis benchmark program. `--write-vocoder-block=<file.onnx>` writes the
// vocoder-shaped block for kokoro_vs_ort.sh and exits.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "bench/tts/KokoroBenchModels.h"

int main(int argc, char** argv) {
  constexpr const char* kWrite = "--write-vocoder-block=";
  for (int i = 1; i < argc; ++i) {
    // Matches the flag as a prefix; the rest is the output path, e.g. --write-vocoder-block=v.onnx
    // writes v.onnx.
    if (std::strncmp(argv[i], kWrite, std::strlen(kWrite)) == 0) {
      std::ofstream out(argv[i] + std::strlen(kWrite), std::ios::binary);
      out << voxl::testing::onnxModelBytes(voxl::bench::kokoroVocoderBlock());
      // Exits 1 if the write failed.
      return out.flush() ? 0 : 1;
    }
  }
  // Reached only without the write flag, so the library never rejects it as unrecognized.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
