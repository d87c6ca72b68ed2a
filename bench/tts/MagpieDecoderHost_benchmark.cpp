// The host work of one Magpie decoder step outside the model call, at the real shapes
// (12 layers, cache [1, 512, 12, 64], width 768, 8 codebooks of 2024 codes): the mean of
// the eight code embeddings, the inputs and output backings by name, the cache swap and
// the 16-bit hidden state to floats.

#include <benchmark/benchmark.h>

#include <random>

#include "platform/ml/MLMultiArrayDataType.h"
#include "speech/tts/magpie/MagpieKvCache.h"
#include "speech/tts/magpie/internal/MagpieFrameGenerator.h"

namespace {

using namespace VoxLattice;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

void BM_MagpieDecoderStepHostWork(benchmark::State& state) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<std::vector<float>> tables(8, std::vector<float>(2024 * 768));
  for (auto& table : tables)
    for (float& v : table) v = dist(gen);
  MagpieKvCache cache(12, 512, 12, 64);
  const MLMultiArray audioEmbed({1, 1, 768}, MLMultiArrayDataType::float32);
  const MLMultiArray encoderOutput({1, 256, 768}, MLMultiArrayDataType::float32);
  const MLMultiArray encoderMask({1, 256}, MLMultiArrayDataType::float32);
  const MLMultiArray hidden({1, 1, 768}, MLMultiArrayDataType::float16);
  for (int i = 0; i < 768; ++i) hidden.data<std::uint16_t>()[i] = platform::ml::floatToFloat16(dist(gen));
  std::vector<std::int32_t> codes = {2016, 5, 17, 900, 1200, 33, 2000, 7};
  std::vector<float> out(768);
  for (auto _ : state) {
    MagpieFrameGenerator::fillAudioEmbed(audioEmbed, codes, tables, 768);
    std::map<std::string, platform::ml::MLFeatureValue> inputs{
        {"audio_embed", platform::ml::MLFeatureValue(audioEmbed)},
        {"encoder_output", platform::ml::MLFeatureValue(encoderOutput)},
        {"encoder_mask", platform::ml::MLFeatureValue(encoderMask)}};
    cache.addInputs(inputs);
    std::map<std::string, MLMultiArray> backings;
    cache.addOutputBackings(backings);
    backings.insert_or_assign("input", hidden);
    cache.swapBackings();
    platform::ml::convertFloat16ToFloat({hidden.data<std::uint16_t>(), 768}, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(inputs.size() + backings.size());
    codes[0] = (codes[0] + 1) % 2016;
  }
}
BENCHMARK(BM_MagpieDecoderStepHostWork)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
