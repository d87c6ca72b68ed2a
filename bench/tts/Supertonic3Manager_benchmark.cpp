// The Supertonic-3 chain on 1,000 characters of English with the small test models
// (chunking, encoding, latents, 8 denoising steps, joining). The counter
// "s_per_audio_s" is wall time per second of audio produced: for the whole chain it bounds
// the time spent outside the model calls from above (the small models are cheap but not
// free); the second benchmark runs the text and latent work alone. Goal: under 0.01.

#include <benchmark/benchmark.h>

#include <string>

#include "speech/tts/voices/supertonic/Supertonic3LatentSampler.h"
#include "speech/tts/voices/supertonic/Supertonic3Manager.h"
#include "speech/tts/voices/supertonic/Supertonic3TextChunker.h"
#include "speech/tts/voices/supertonic/Supertonic3UnicodeProcessor.h"
#include "testing/Supertonic3ModelBuilder.h"
#include "testing/TempDir.h"

namespace {

using namespace VoxLattice;

std::string englishText() {
  const std::string sentences[] = {
      "The quarterly review starts at nine, and everyone should bring the latest figures. ",
      "Dr. Smith will present the research results, e.g., the new measurements from March. ",
      "After the break we discuss the budget, the hiring plan and the office move! ",
      "Questions? Send them before the meeting so that we can prepare good answers. ",
  };
  std::string text;
  for (int i = 0; text.size() < 1000; ++i) text += sentences[i % 4];
  return text.substr(0, 1000);
}

struct Setup {
  voxl::testing::TempDir cache;
  Supertonic3Manager manager{cache.path(), platform::ml::MLComputeUnits::cpuOnly};
  Supertonic3VoiceStyle style;
  std::string text = englishText();

  Setup() {
    voxl::testing::writeSupertonic3Repository(cache.path() / "supertonic-3", {});
    style = Supertonic3VoiceStyle::load(voxl::testing::writeSupertonic3VoiceStyle(cache.path() / "voice.json", {}));
    manager.initialize();
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_WholeChainWithSmallModels(benchmark::State& state) {
  Setup& s = setup();
  double audioSeconds = 0;
  for (auto _ : state) {
    const auto audio = s.manager.synthesize(s.text, "en", s.style);
    audioSeconds += audio.duration;
    benchmark::DoNotOptimize(audio.samples.data());
  }
  state.counters["s_per_audio_s"] =
      benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeChainWithSmallModels)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the chain does besides running models: chunks, encoder pieces, ids, latents and
// the joined buffer, with the durations the small duration model would predict.
void BM_TextAndLatentsOnly(benchmark::State& state) {
  Setup& s = setup();
  std::vector<std::int64_t> indexer(0x3100);
  for (size_t i = 0; i < indexer.size(); ++i) indexer[i] = static_cast<std::int64_t>(i);
  const Supertonic3UnicodeProcessor processor(indexer);
  const auto random = Supertonic3LatentSampler::systemRandom();
  double audioSeconds = 0;
  for (auto _ : state) {
    std::vector<float> joined;
    for (const auto& chunk : Supertonic3TextChunker::chunk(s.text, 110)) {
      for (const auto& piece : Supertonic3TextChunker::fitToEncoder(chunk, "en")) {
        const auto encoded = processor.encode({piece}, {"en"});
        float characters = 0;
        for (const float m : encoded.mask[0][0]) characters += m;
        const float duration[] = {std::max(0.05f * characters / 1.05f, 0.05f)};
        const auto latent = Supertonic3LatentSampler::sampleNoisyLatent(duration, 44100, 512, 6, 24, random);
        benchmark::DoNotOptimize(latent.noisyLatent.data());
        if (!joined.empty()) joined.insert(joined.end(), 13230, 0.0f);
        joined.insert(joined.end(), static_cast<size_t>(static_cast<double>(duration[0]) * 44100), 0.25f);
      }
    }
    audioSeconds += static_cast<double>(joined.size()) / 44100;
    benchmark::DoNotOptimize(joined.data());
  }
  state.counters["s_per_audio_s"] =
      benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TextAndLatentsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
