// Times the graphs written by ml_benchmark_graphs in this runtime: one case per graph
// and thread count listed in the folder's graphs.txt, each a prediction with the
// folder's fixed inputs. bench/ml/ml_vs_ort.sh runs it beside ONNX Runtime
// (ort_cases.js) on the same files.
//
//   build/bench/bin/ml_vs_ort_benchmark --graphs=/tmp/ml-graphs --benchmark_filter='^conformer_f32/threads:1/'
//   build/bench/bin/ml_vs_ort_benchmark --graphs=/tmp/ml-graphs --dump_outputs=/tmp/ours [--only=decoder_step]
//
// Case names are <graph>/threads:<n>/real_time; the counters p50_us and p90_us are the
// median and 90th percentile of single predictions. --dump_outputs writes every output of
// one prediction (one thread) of each graph as <graph>.<output>.bin (float32, raw
// little-endian) instead of timing, so that the results can be compared with ONNX
// Runtime's; --only=<graph> keeps one graph.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"

namespace {

using namespace platform::ml;
namespace fs = std::filesystem;

// One manifest input: the feature name, its type ("int64", or anything else read as float32), the
// path of its raw file and its dims.
struct GraphInput {
  std::string name, type, file;
  std::vector<std::int64_t> dims;
};

// One manifest graph: its name, its model file, the thread counts to time and its inputs.
struct GraphCase {
  std::string name;
  fs::path file;
  std::vector<std::int32_t> threads;
  std::vector<GraphInput> inputs;
};

// Parses comma-separated integers, with "-" meaning none; "1,80,3000" gives {1, 80, 3000}.
// std::stoll throws on a non-number, and main reports the error.
std::vector<std::int64_t> numbers(const std::string& text) {
  std::vector<std::int64_t> values;
  if (text == "-") return values;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoll(item));
  return values;
}

std::vector<GraphCase> readManifest(const fs::path& folder) {
  std::ifstream in(folder / "graphs.txt");
  if (!in) throw std::runtime_error("no graphs.txt in " + folder.string() + ": run ml_benchmark_graphs first");
  std::vector<GraphCase> graphs;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "graph") {
      GraphCase g;
      std::string file, threads;
      words >> g.name >> file >> threads;
      g.file = folder / file;
      for (auto t : numbers(threads)) g.threads.push_back(static_cast<std::int32_t>(t));
      graphs.push_back(g);
    } else if (kind == "input" && !graphs.empty()) {
      GraphInput i;
      std::string graph, dims, file;
      words >> graph >> i.name >> i.type >> dims >> file;
      i.dims = numbers(dims);
      i.file = (folder / file).string();
      graphs.back().inputs.push_back(i);
    }
  }
  return graphs;
}

// The `fraction` quantile of the times of single calls (the nearest rank).
double percentile(std::vector<double> calls, double fraction) {
  // The vector is taken by value, so nth_element reorders only the copy; an empty vector gives 0.
  // The rank rounds fraction·(n−1): for 10 calls, 0.5 gives 5.0, so index 5, and 0.9 gives 8.6, so
  // index 8.
  if (calls.empty()) return 0;
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(calls.size() - 1) + 0.5);
  std::nth_element(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(rank), calls.end());
  return calls[rank];
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the
// size checks in readInputs then reject.
std::string readBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

MLDictionaryFeatureProvider readInputs(const GraphCase& g) {
  std::map<std::string, MLFeatureValue> features;
  for (const auto& i : g.inputs) {
    const std::string bytes = readBytes(i.file);
    // An int64 input must be exactly one 8-byte value, copied in host byte order.
    if (i.type == "int64") {
      std::int64_t value = 0;
      if (bytes.size() != sizeof value) throw std::runtime_error(i.file + ": one int64 expected");
      std::memcpy(&value, bytes.data(), sizeof value);
      features.emplace(i.name, MLFeatureValue(value));
      continue;
    }
    // Any other type is a float32 array of the listed dims, and the file must hold exactly count·4
    // bytes; dims 1,80,3000 need 960,000 bytes.
    MLMultiArray array(i.dims, MLMultiArrayDataType::float32);
    if (bytes.size() != static_cast<std::size_t>(array.count()) * sizeof(float))
      throw std::runtime_error(i.file + ": size does not match its shape");
    std::memcpy(array.dataPointer(), bytes.data(), bytes.size());
    features.emplace(i.name, MLFeatureValue(array));
  }
  return MLDictionaryFeatureProvider(std::move(features));
}

// Compiled model folders, one per graph, made once.
class Compiled {
 public:
  // Compiles a graph into the shared temporary folder the first time its name is asked for, then
  // returns the cached folder. Repeated loads for other thread counts, and reruns of a case,
  // therefore skip compilation.
  fs::path folder(const GraphCase& g) {
    auto it = folders_.find(g.name);
    if (it == folders_.end()) it = folders_.emplace(g.name, MLModel::compileModel(g.file, dir_.path())).first;
    return it->second;
  }

 private:
  voxl::testing::TempDir dir_;
  std::map<std::string, fs::path> folders_;
};

// Every model runs on the CPU only, with the given thread count per prediction.
std::shared_ptr<const MLModel> loadModel(Compiled& compiled, const GraphCase& g, std::int32_t threads) {
  MLModelConfiguration configuration;
  configuration.computeUnits = MLComputeUnits::cpuOnly;
  configuration.threadsPerPrediction = threads;
  return MLModel::load(compiled.folder(g), configuration);
}

void dumpOutputs(Compiled& compiled, const std::vector<GraphCase>& graphs, const fs::path& into) {
  fs::create_directories(into);
  for (const auto& g : graphs) {
    // Each graph is loaded with one thread and predicted once on its manifest inputs.
    const auto out = loadModel(compiled, g, 1)->prediction(readInputs(g));
    for (const auto& [name, value] : out.dictionary()) {
      const auto array = value.multiArrayValue();
      // Outputs that are not arrays are skipped, though the printed count still includes them.
      if (!array) continue;
      std::vector<float> values(static_cast<std::size_t>(array->count()));
      // Each element goes through value(k) and is narrowed to float, so the file is float32
      // whatever the array's own storage is.
      for (std::int64_t k = 0; k < array->count(); ++k)
        values[static_cast<std::size_t>(k)] = static_cast<float>(array->value(k));
      std::ofstream(into / (g.name + "." + name + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(values.data()),
                 static_cast<std::streamsize>(values.size() * sizeof(float)));
    }
    std::printf("%s: %zu outputs written\n", g.name.c_str(), out.dictionary().size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string graphsFolder, dumpFolder, only;
  // The environment variable supplies the default folder; a --graphs= argument overrides it.
  if (const char* env = std::getenv("VOXL_ML_GRAPHS")) graphsFolder = env;
  std::vector<char*> rest;
  // The loop starts at 0 so argv[0] stays first in rest, since benchmark::Initialize expects the
  // program name there. The cut lengths 9, 15 and 7 are the prefix lengths, leaving just the
  // values.
  for (int k = 0; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg.rfind("--graphs=", 0) == 0) graphsFolder = arg.substr(9);
    else if (arg.rfind("--dump_outputs=", 0) == 0) dumpFolder = arg.substr(15);
    else if (arg.rfind("--only=", 0) == 0) only = arg.substr(7);
    else rest.push_back(argv[k]);
  }
  if (graphsFolder.empty()) {
    std::fprintf(
        stderr,
        "usage: %s --graphs=<folder of ml_benchmark_graphs> [--dump_outputs=<folder>] [--only=<graph>] [benchmark flags]\n",
        argv[0]);
    return 2;
  }
  try {
    auto graphs = readManifest(graphsFolder);
    // --only removes every other graph, for dumping and timing alike; a name that matches no graph
    // leaves nothing to run.
    if (!only.empty()) std::erase_if(graphs, [&](const GraphCase& g) { return g.name != only; });
    // Static, so the registered lambdas can use it without a capture and it outlives
    // RunSpecifiedBenchmarks.
    static Compiled compiled;
    if (!dumpFolder.empty()) {
      // Dump mode writes the outputs and exits without registering or running any benchmark.
      dumpOutputs(compiled, graphs, dumpFolder);
      return 0;
    }
    // One case per graph and thread count. g is captured by copy, so the lambda does not depend on
    // the graphs vector.
    for (const auto& g : graphs)
      for (const auto threads : g.threads)
        benchmark::RegisterBenchmark(
            (g.name + "/threads:" + std::to_string(threads)).c_str(),
            [g, threads](benchmark::State& state) {
              // The library may run a case function more than once; each run loads the model again
              // but reuses the compiled folder.
              const auto model = loadModel(compiled, g, threads);
              const auto inputs = readInputs(g);
              std::vector<double> calls;
              // Not timed: the first prediction packs weights and makes primitives.
              model->prediction(inputs);
              // Each call is timed on its own so percentiles can be taken; the library's own time
              // covers the whole loop.
              for (auto _ : state) {
                const auto start = std::chrono::steady_clock::now();
                auto out = model->prediction(inputs);
                benchmark::DoNotOptimize(out);
                calls.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
              }
              // The percentiles cover every timed call of this run of the case.
              state.counters["p50_us"] = percentile(calls, 0.5);
              state.counters["p90_us"] = percentile(calls, 0.9);
            })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    // Only the arguments not consumed above reach the library; any it does not recognise make the
    // program exit with 2.
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
