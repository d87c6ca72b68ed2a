// The clustering stages of whole-file diarization over an hour of audio at the default
// 2 s step (about 5,000 embeddings): the warm start alone, and everything from the warm
// start to the timed turns.
//
//   taskset -c 2 build/bench/bin/diarization_offline_benchmark
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "speech/diarization-offline/AHCClustering.h"
#include "speech/diarization-offline/OfflineClusteringStage.h"
#include "speech/diarization-offline/OfflineReconstruction.h"
#include "testing/OfflineDiarizationScene.h"

namespace {

using namespace VoxLattice;

// n unit-length 256-value vectors around 25 speaker directions, as the warm start sees them.
std::vector<std::vector<double>> speakerLikeVectors(std::size_t n) {
  std::mt19937_64 engine(5);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> directions(25, std::vector<double>(256));
  for (auto& d : directions) {
    for (double& v : d) v = normal(engine);
  }
  std::vector<std::vector<double>> rows(n, std::vector<double>(256));
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::size_t k = 0; k < 256; ++k) {
      rows[i][k] = directions[i % 25][k] + 0.8 * normal(engine);
      sum += rows[i][k] * rows[i][k];
    }
    for (double& v : rows[i]) v /= std::sqrt(sum);
  }
  return rows;
}

void WarmStart(benchmark::State& state) {
  const auto rows = speakerLikeVectors(static_cast<std::size_t>(state.range(0)));
  const AHCClustering ahc;
  for (auto _ : state) benchmark::DoNotOptimize(ahc.cluster(rows, 0.6));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WarmStart)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Everything from the warm start to the timed turns and speaker database, over an hour of
// eight speakers taking turns of 1 to 5 s (about 5,000 embeddings).
void ClusteringStage(benchmark::State& state) {
  const double hour = 3600.0;
  const auto scene = voxl::testing::makeOfflineDiarizationScene(voxl::testing::randomTurns(8, hour, 5.0, 3), hour);
  const OfflineDiarizerConfig config;
  std::size_t speakers = 0;
  for (auto _ : state) {
    const auto clusters = OfflineClusteringStage::run(scene.segmentation, scene.embeddings, scene.psi, config);
    const auto& table = clusters.chunkAssignments;
    const auto& centroids = clusters.centroids;
    const OfflineReconstruction reconstruction(config);
    const auto segments = reconstruction.buildSegments(scene.segmentation, table, centroids);
    const auto database = reconstruction.buildSpeakerDatabase(segments);
    speakers = database.size();
    benchmark::DoNotOptimize(segments.data());
  }
  state.counters["embeddings"] = static_cast<double>(scene.embeddings.size());
  state.counters["speakers"] = static_cast<double>(speakers);
  state.counters["rtf_x"] =
      benchmark::Counter(hour * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ClusteringStage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
