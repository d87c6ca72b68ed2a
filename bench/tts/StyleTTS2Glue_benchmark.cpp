// The StyleTTS2 work between and before the models at realistic sizes: the glue of one
// utterance of 256 tokens over 1,000 frames (whole-frame durations, the alignment and
// its expansion of 512 and 128 channels, the one-frame shift, the style blend), and the
// reference mel of 10 s of audio. Goals on one thread: glue under 5 ms, mel under 20 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "speech/tts/voices/styletts2/StyleTTS2GlueOps.h"
#include "speech/tts/voices/styletts2/StyleTTS2MelExtractor.h"

namespace {

using namespace VoxLattice;

constexpr int kTokens = 256;
constexpr int kBins = 50;
constexpr int kAsrChannels = 512;
constexpr int kEnChannels = 128;

void BM_StyleTTS2Glue(benchmark::State& state) {
  // 232 tokens of 4 frames and 24 of 3: 1,000 frames.
  std::vector<float> logits(static_cast<size_t>(kTokens) * kBins, -20.0f);
  for (int t = 0; t < kTokens; ++t) {
    for (int b = 0; b < (t < 232 ? 4 : 3); ++b) logits[static_cast<size_t>(t * kBins + b)] = 20.0f;
  }
  std::vector<float> asr(static_cast<size_t>(kAsrChannels) * kTokens);
  std::vector<float> d(static_cast<size_t>(kTokens) * kEnChannels);
  for (size_t i = 0; i < asr.size(); ++i) asr[i] = static_cast<float>(i % 97) * 0.01f;
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<float>(i % 89) * 0.01f;
  const std::vector<float> sampled(256, 0.5f);
  const std::vector<float> reference(256, -0.5f);
  for (auto _ : state) {
    const auto durations = StyleTTS2GlueOps::roundDurations(logits, {1, kTokens, kBins});
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    const int frames = alignment.totalFrames;
    auto en = StyleTTS2GlueOps::matmulAligned(StyleTTS2GlueOps::transposeLast2D(d, kTokens, kEnChannels), kEnChannels,
                                              kTokens, alignment.matrix, frames);
    auto expanded = StyleTTS2GlueOps::matmulAligned(asr, kAsrChannels, kTokens, alignment.matrix, frames);
    en = StyleTTS2GlueOps::hifiganShift(en, kEnChannels, frames);
    expanded = StyleTTS2GlueOps::hifiganShift(expanded, kAsrChannels, frames);
    const auto style = StyleTTS2GlueOps::blendStyle(sampled, reference, 0.3f, 0.7f);
    benchmark::DoNotOptimize(en.data());
    benchmark::DoNotOptimize(expanded.data());
    benchmark::DoNotOptimize(style.ref128.data());
    if (frames != 1000) state.SkipWithError("expected 1,000 frames");
  }
}
BENCHMARK(BM_StyleTTS2Glue)->Unit(benchmark::kMillisecond);

void BM_StyleTTS2ReferenceMel10s(benchmark::State& state) {
  std::vector<float> audio(240000);
  for (size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / 24000.0;
    audio[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) +
                                  0.1 * std::sin(2 * std::numbers::pi * 1330.0 * t));
  }
  const StyleTTS2MelExtractor extractor;
  for (auto _ : state) {
    auto result = extractor.compute(audio);
    benchmark::DoNotOptimize(result.mel.data());
  }
}
BENCHMARK(BM_StyleTTS2ReferenceMel10s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
