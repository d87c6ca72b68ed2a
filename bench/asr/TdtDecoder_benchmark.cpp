// Greedy TDT decoding of one full 15 s window (188 encoder frames) on the small
// Parakeet-shaped v3 models: the cost of the decoder's own work (frame copies, projection
// normalisation, the decision loop) around the joint and decoder model calls.
#include <benchmark/benchmark.h>

#include "platform/ml/MLModel.h"
#include "speech/asr/ASRConstants.h"
#include "speech/asr/AsrModels.h"
#include "speech/asr/TdtDecoderV3.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"

namespace {

using namespace VoxLattice;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

void BM_DecodeWindow(benchmark::State& state) {
  voxl::testing::TempDir dir;
  const auto folder =
      voxl::testing::writeParakeetRepository(dir.path(), {.version = voxl::testing::ParakeetVersion::v3});
  const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
  // A token every 6 frames: 31 tokens and about 160 blank decisions per window.
  std::vector<voxl::testing::ToneBurst> bursts;
  for (int f = 2; f < 186; f += 6) bursts.push_back({f, 2, 11 + f});
  const auto samples = voxl::testing::parakeetToneBursts(bursts, 188);
  MLMultiArray audio({1, static_cast<std::int64_t>(samples.size())}, MLMultiArrayDataType::float32);
  std::copy(samples.begin(), samples.end(), audio.data<float>());
  MLMultiArray length({1}, MLMultiArrayDataType::int32);
  length.data<std::int32_t>()[0] = static_cast<std::int32_t>(samples.size());
  const auto encoded = models.encoder->prediction(models.preprocessor->prediction(MLDictionaryFeatureProvider(
      std::map<std::string, MLMultiArray>{{"audio_signal", audio}, {"audio_length", length}})));
  const MLMultiArray encoder = encoded.multiArray("encoder");

  std::size_t tokens = 0;
  for (auto _ : state) {
    TdtDecoderState decoderState(2);
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    const TdtHypothesis h = decoder.decodeWithTimings(encoder, 188, 188, *models.decoder, *models.joint, decoderState,
                                                      0, true, 0, std::nullopt, nullptr);
    tokens = h.ySequence.size();
    benchmark::DoNotOptimize(h.score);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["frames/s"] = benchmark::Counter(188.0, benchmark::Counter::kIsIterationInvariantRate);
  // Seconds of audio decoded per second of work.
  state.counters["rtf_inverse"] =
      benchmark::Counter(188 * ASRConstants::secondsPerEncoderFrame, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeWindow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
