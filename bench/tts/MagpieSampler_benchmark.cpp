// The Magpie code sampler for one frame at the real shapes (decoder width 768, the local
// transformer's 256/1024 widths, 8 codebooks of 2024 codes), with guidance off and on.
// Real time allows 1024 / 22050 s = 46.4 ms per frame for all the work of a step.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "speech/tts/magpie/MagpieLocalSampler.h"

namespace {

using namespace VoxLattice;

// Values are uniform in [−scale, scale). Every call draws from the caller's generator, so
// successive calls continue one seeded stream.
std::vector<float> randomValues(std::size_t count, std::mt19937& gen, float scale) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = dist(gen);
  return values;
}

struct RealShapes {
  // Seed 1 and the fixed order of draws below give the same weights on every run.
  RealShapes() {
    std::mt19937 gen(1);
    auto w = std::make_shared<MagpieLocalTransformerWeights>();
    w->dModel = 768;
    // These are the 256 × 768 input projection and the 768 × 256 query-key-value matrix, with
    // 1024-wide feed-forward layers.
    w->inProjWeight = randomValues(256 * 768, gen, 0.05f);
    w->inProjBias = randomValues(256, gen, 0.05f);
    w->posEmbedding = randomValues(2560, gen, 0.05f);
    w->norm1Weight = randomValues(256, gen, 1.0f);
    w->norm2Weight = randomValues(256, gen, 1.0f);
    w->saQkvWeight = randomValues(768 * 256, gen, 0.05f);
    w->saOWeight = randomValues(256 * 256, gen, 0.05f);
    w->ffnConv1Weight = randomValues(1024 * 256, gen, 0.05f);
    w->ffnConv2Weight = randomValues(256 * 1024, gen, 0.05f);
    // Each of the 8 codebooks gets a 2024 × 256 output projection with its bias and a 2024 × 768
    // embedding table.
    for (int k = 0; k < 8; ++k) {
      w->outProjWeights.push_back(randomValues(2024 * 256, gen, 0.05f));
      w->outProjBiases.push_back(randomValues(2024, gen, 0.05f));
      embeddings.push_back(randomValues(2024 * 768, gen, 0.5f));
    }
    weights = w;
    hidden = randomValues(768, gen, 1.0f);
    neutral = randomValues(768, gen, 1.0f);
  }
  std::shared_ptr<const MagpieLocalTransformerWeights> weights;
  std::vector<std::vector<float>> embeddings;
  std::vector<float> hidden, neutral;
};

// The function-local static is built on first use and shared by both argument runs, so
// construction stays outside the timed loops.
const RealShapes& shapes() {
  static const RealShapes instance;
  return instance;
}

void BM_MagpieSamplerFrame(benchmark::State& state) {
  const RealShapes& s = shapes();
  const MagpieLocalSampler sampler(MagpieLocalTransformer(s.weights), s.embeddings);
  MagpieSynthesisOptions options;
  const bool guidance = state.range(0) != 0;
  options.cfgScale = guidance ? 2.5f : 1.0f;
  // The sampler's generator is seeded once and keeps advancing across iterations.
  MagpieSamplerRng rng(42);
  std::optional<std::span<const float>> neutral;
  // The neutral hidden state is passed only with guidance on; otherwise it stays nullopt.
  if (guidance) neutral = std::span<const float>(s.neutral);
  for (auto _ : state) {
    auto codes = sampler.sample(s.hidden, neutral, false, options, rng);
    benchmark::DoNotOptimize(codes.data());
  }
  state.SetLabel(guidance ? "guidance on" : "guidance off");
}
// Arg 0 runs without guidance (cfgScale 1.0) and Arg 1 runs with it (cfgScale 2.5).
BENCHMARK(BM_MagpieSamplerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
