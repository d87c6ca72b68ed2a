// The sliding-window recogniser's own work per window (conversion, window cut and
// padding, duplicate removal against every token so far, text, timings, confidence,
// transcript update, publishing) beside the batch pass it runs, on the small test models,
// with the `streaming` preset.
//
// BM_SlidingWindowPerWindow/<minutes> first streams that many minutes of speech-like audio
// (a token about every 0.32 s), then times one window per iteration: 11 s of new audio in,
// its update out. BM_BatchPassPerWindow times the batch pass alone on the same 15-s input;
// the recogniser's own time per window is the difference. Comparing /0 and /60 shows
// whether that time stays flat as the token list grows over an hour. On a busy machine
// compare the process_cpu_ms counters (CPU time of all threads per window): wall time
// there also counts waiting for the core.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "speech/asr-streaming/SlidingWindowAsrManager.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"

namespace {

using namespace VoxLattice;

constexpr std::int64_t kWindowSamples = 11 * 16000;  // one centre of the streaming preset
constexpr int kFrame = 1280;

// 11 s of audio: a two-frame burst every four frames, tokens cycling through 100-998.
std::vector<float> windowAudio(int index) {
  std::vector<voxl::testing::ToneBurst> bursts;
  const int frames = static_cast<int>(kWindowSamples / kFrame);  // 137
  for (int f = 0, n = 0; f + 2 < frames; f += 4, ++n)
    bursts.push_back({.frame = f, .frames = 2, .token = 100 + 2 * ((index * 37 + n) % 450)});
  auto audio = voxl::testing::parakeetToneBursts(bursts, frames);
  audio.resize(kWindowSamples, 0.0f);
  return audio;
}

// CPU seconds of the whole process (the recogniser decodes on its own thread).
double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void reportProcessCpu(benchmark::State& state, double cpuSeconds) {
  if (state.iterations() > 0)
    state.counters["process_cpu_ms"] = cpuSeconds * 1e3 / static_cast<double>(state.iterations());
}

platform::media::PcmBuffer bufferOf(const std::vector<float>& samples) {
  auto buffer = platform::media::PcmBuffer::make({}, static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return *buffer;
}

AsrModels loadModels(const voxl::testing::TempDir& dir) {
  const auto repo = voxl::testing::writeParakeetRepository(dir.path());
  platform::ml::MLModelConfiguration cpu;
  cpu.computeUnits = platform::ml::MLComputeUnits::cpuOnly;
  return AsrModels::load(repo, cpu, AsrModelVersion::v3);
}

void BM_SlidingWindowPerWindow(benchmark::State& state) {
  voxl::testing::TempDir dir;
  SlidingWindowAsrManager manager(SlidingWindowAsrConfig::streaming());
  manager.loadModels(loadModels(dir));
  manager.startStreaming(AudioSource::microphone);
  auto updates = manager.transcriptionUpdates();
  std::vector<platform::media::PcmBuffer> buffers;
  for (int i = 0; i < 64; ++i) buffers.push_back(bufferOf(windowAudio(i)));

  // The first window needs 13 s; afterwards every 11 s decodes one window.
  manager.streamAudio(buffers[0]);
  const int warmWindows = static_cast<int>(state.range(0) * 60 * 16000 / kWindowSamples);
  int fed = 1;
  for (int w = 0; w < warmWindows; ++w) {
    manager.streamAudio(buffers[static_cast<std::size_t>(fed++ % 64)]);
    if (!updates->next()) state.SkipWithError("no update");
  }
  std::size_t tokens = 0;
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    manager.streamAudio(buffers[static_cast<std::size_t>(fed++ % 64)]);
    auto update = updates->next();
    if (!update) {
      state.SkipWithError("no update");
      break;
    }
    tokens = update->tokenIds.size();
  }
  reportProcessCpu(state, processCpuSeconds() - cpuBefore);
  state.counters["tokens_per_window"] = static_cast<double>(tokens);
  state.counters["windows_before"] = warmWindows;
  manager.cancel();
}
BENCHMARK(BM_SlidingWindowPerWindow)->Arg(0)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchPassPerWindow(benchmark::State& state) {
  voxl::testing::TempDir dir;
  AsrManager manager(SlidingWindowAsrConfig::streaming().asrConfig(), loadModels(dir));
  // The recogniser's stream and its windows: 2 s of left context, the 11-s centre, 2 s of
  // right context, decoded one after another with the decoder state carried along.
  std::vector<float> stream;
  for (int i = 0; i < 64; ++i) {
    const auto audio = windowAudio(i);
    stream.insert(stream.end(), audio.begin(), audio.end());
  }
  TdtDecoderState decoder = TdtDecoderState::make(manager.decoderLayerCount());
  decoder.timeJump = 0;  // carrying on from an earlier window, as every window but the first
  std::size_t tokens = 0;
  std::int64_t k = 1;
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    const auto window = std::span(stream).subspan(static_cast<std::size_t>(k * kWindowSamples - 32000), 240000);
    auto result =
        manager.executeMLInferenceWithTimings(window, 240000, std::nullopt, decoder, 0, false, 0, std::nullopt);
    tokens = result.hypothesis.ySequence.size();
    benchmark::DoNotOptimize(result.hypothesis.ySequence.data());
    k = k % 62 + 1;
  }
  reportProcessCpu(state, processCpuSeconds() - cpuBefore);
  state.counters["tokens_per_window"] = static_cast<double>(tokens);
}
BENCHMARK(BM_BatchPassPerWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
