// Real-time factor of a Magpie synthesis with a test repository whose decoder step does
// the multiply-adds of the real 12-layer decoder at width 768 (one layer's weights shared
// by all twelve, so they stay in cache: an optimistic stand-in for the real model's
// memory traffic) and whose codec is trivial. The local transformer and sampler are at
// their real widths. "audio_s_per_s" is seconds of audio made per second of work.

#include <benchmark/benchmark.h>

#include <memory>

#include "speech/tts/magpie/MagpieSynthesizer.h"
#include "testing/MagpieRepoBuilder.h"
#include "testing/TempDir.h"

namespace {

using namespace VoxLattice;

struct Repository {
  Repository() {
    voxl::testing::writeMagpieRepo(dir.path() / "magpie-tts", {.decoderWorkLayers = 12});
    store = std::make_shared<MagpieModelStore>(dir.path(), platform::ml::MLComputeUnits::cpuOnly,
                                               std::vector<MagpieLanguage>{}, MagpieNanocodecPrecision::fp32);
    store->loadIfNeeded();
    tokenizer =
        std::make_shared<MagpieTokenizer>(dir.path() / "magpie-tts" / "tokenizer", store->constants()->textEosId);
    synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer);
  }
  voxl::testing::TempDir dir;
  std::shared_ptr<MagpieModelStore> store;
  std::shared_ptr<MagpieTokenizer> tokenizer;
  std::shared_ptr<MagpieSynthesizer> synthesizer;
};

void BM_MagpieRealTimeFactor(benchmark::State& state) {
  static const Repository repository;
  MagpieSynthesisOptions options;
  options.seed = 1;
  options.cfgScale = state.range(0) != 0 ? 2.5f : 1.0f;
  // 40 ids and the end id: 82 frames, 3.8 s of audio.
  const MagpiePhonemeTokens tokens{std::vector<std::int32_t>(40, 12), MagpieLanguage::english};
  double audioSeconds = 0;
  for (auto _ : state) {
    const auto result = repository.synthesizer->synthesize(tokens, MagpieSpeaker::john, options);
    audioSeconds += result.durationSeconds();
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) != 0 ? "guidance on" : "guidance off");
}
BENCHMARK(BM_MagpieRealTimeFactor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
