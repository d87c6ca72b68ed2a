// PocketTTS generation outside the model calls, and with a small working pack:
// - BM_HostWorkPerFrame: the noise draws (64 bounded draws, Box-Muller), the latent
//   and sequence arrays, reading a 1920-sample frame and queueing it. Goal: under
//   0.5 ms per 80 ms frame.
// - BM_CloneVoiceState/6 and /24: the per-chunk copy of a session's voice state
//   (24 and 96 MiB).
// - BM_SynthesizeTestPack: whole buffered synthesis with the 6-layer test pack, whose
//   steps only move their caches (about 24 MB per flow step): the real-time factor of
//   that memory traffic, not of the real models' arithmetic.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/ml/MLModel.h"
#include "speech/tts/pockettts/PocketTtsModelStore.h"
#include "speech/tts/pockettts/PocketTtsSynthesizer.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/PocketTtsPackBuilder.h"
#include "testing/TempDir.h"

namespace {

using VoxLattice::PocketTtsSynthesizer;
using Synth = PocketTtsSynthesizer;
namespace ml = platform::ml;

std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// One piece per printable ASCII character and the word mark.
std::string characterTokenizer() {
  std::vector<std::string> pieces = {"\u2581"};
  for (char c = 0x21; c < 0x7F; ++c) pieces.emplace_back(1, c);
  std::string model;
  for (const std::string& text : pieces) {
    const std::string body = "\x0A" + varint(text.size()) + text + std::string("\x15\x00\x00\x80\xBF", 5);
    model += "\x0A" + varint(body.size()) + body;
  }
  return model;
}

void BM_HostWorkPerFrame(benchmark::State& state) {
  voxl::testing::TempDir dir;
  // Never run: flowDecode with zero Euler steps only draws the noise.
  const auto model = ml::MLModel::load(voxl::testing::writeModelFolder(dir.path(), "Idle", R"(
    <ir_version: 8, opset_import: ["" : 17]>
    idle (float[1] x) => (float[1] y) { y = Identity(x) })"));
  const ml::MLMultiArray transformerOut({1, 1, 1024}, ml::MLMultiArrayDataType::float32);
  const ml::MLMultiArray audio({1, 1, 1920}, ml::MLMultiArrayDataType::float32);
  VoxLattice::SeededRNG rng(1);
  platform::concurrency::Channel<Synth::AudioFrame> frames;
  int step = 0;
  for (auto _ : state) {
    const std::vector<float> latent = Synth::flowDecode(transformerOut, 0, 0.7f, *model, rng);
    const ml::MLMultiArray sequence = Synth::createSequenceFromLatent(latent);
    frames.push({Synth::readFloatArray(audio, 1920), step++, 0, 1, std::nullopt});
    frames.tryNext();
    benchmark::DoNotOptimize(sequence.dataPointer());
  }
}
BENCHMARK(BM_HostWorkPerFrame)->Unit(benchmark::kMicrosecond);

void BM_CloneVoiceState(benchmark::State& state) {
  const Synth::KVCacheState voice = Synth::emptyKVCacheState(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const Synth::KVCacheState clone = Synth::cloneKVCacheState(voice);
    benchmark::DoNotOptimize(clone.caches.back().dataPointer());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 4 * 1024 * 1024);
}
BENCHMARK(BM_CloneVoiceState)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond);

void BM_SynthesizeTestPack(benchmark::State& state) {
  voxl::testing::TempDir base;
  voxl::testing::writePocketTtsPack(base.path() / "Models" / "pocket-tts" / "v2" / "english",
                                    {.tokenizerModel = characterTokenizer(), .pieces = 95});
  VoxLattice::PocketTtsModelStore store(VoxLattice::PocketTtsLanguage::english, base.path(),
                                        VoxLattice::PocketTtsPrecision::fp16);
  store.loadIfNeeded();
  double audioSeconds = 0.0;
  for (auto _ : state) {
    // Two words and no end of speech: 50 frames, 4 s of audio.
    const auto result = Synth::withModelStore(store, [] {
      return Synth::synthesize("hello there", "alba", 0.7f, 1, false, 50, VoxLattice::PocketTtsLanguage::english);
    });
    audioSeconds = static_cast<double>(result.samples.size()) / 24000.0;
  }
  state.counters["audio_s"] = audioSeconds;
  state.counters["x_realtime"] =
      benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SynthesizeTestPack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
