// libFuzzer target for model loading: every input is a graph file. It must either load
// or give an MLError; a loaded graph then runs once on zero-filled inputs of its
// default shapes and must either run or give an MLError. Anything else (a crash, a
// sanitizer report, another exception) is a finding. Graphs load from a folder holding
// two small data files ("weights.bin", "w/short.bin") and a link leading out of it
// ("out.bin"), so external data references (offsets, lengths, locations) are fuzzed
// too; quantized operators are reached like any other operator in the kernel table.
//
// Build (clang) and run, from the repository root:
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVOXL_SANITIZE=ON -DVOXL_BUILD_FUZZERS=ON \
//     -DVOXL_BUILD_TESTS=OFF -DVOXL_BUILD_BENCHMARKS=OFF && cmake --build build/fuzz --target ml_load_fuzzer
//   build/dev/bin/ml-fuzz-seeds /tmp/ml-corpus   # the test builders' graphs (any test build)
//   cp $VOXL_CACHE_DIR/models/silero_vad_v5.onnx /tmp/ml-corpus/
//   build/fuzz/bin/ml_load_fuzzer /tmp/ml-corpus -max_total_time=600 -rss_limit_mb=3072 -max_len=4000000

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

#include "platform/ml/MLError.h"
#include "platform/ml/internal/ModelFolder.h"

#include <unistd.h>

using namespace platform::ml;

namespace {

// The folder external data may be read from (made once per process).
const std::filesystem::path& dataFolder() {
  static const std::filesystem::path folder = [] {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ml-fuzz-data-" + std::to_string(::getpid()));
    fs::create_directories(dir / "w");
    std::ofstream(dir / "weights.bin", std::ios::binary) << std::string(4096, '\x3c');
    std::ofstream(dir / "w" / "short.bin", std::ios::binary) << std::string(3, '\x01');
    std::error_code ec;
    fs::create_symlink("/etc/hostname", dir / "out.bin", ec);
    return dir;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto loaded = internal::loadGraph(std::as_bytes(std::span(data, size)), "fuzz", dataFolder());
    auto contents = internal::describe(std::move(loaded), "", "fuzz");
    const internal::Graph& graph = *contents.graph.graph;
    std::vector<internal::Tensor> inputs(graph.inputs.size());
    for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
      std::vector<std::int64_t> shape;
      for (auto d : graph.inputs[i].dims) shape.push_back(d < 0 ? 1 : d);
      std::int64_t count = 0;
      if (!internal::checkedCount(shape, count, std::int64_t{1} << 20)) return 0;  // keep runs small
      inputs[i] = internal::Tensor::zeros(graph.inputs[i].type, shape);
    }
    internal::runGraph(graph, std::move(inputs));
  } catch (const MLError&) {
  }
  return 0;
}
