// The batch recogniser on small Parakeet-shaped v3 models (see testing/ParakeetModelBuilder.h):
//   - chunked transcription of 10 minutes with 1 and with 4 workers, the encoder given a
//     realistic share of the work (four 1024 x 1024 layers per frame whose result is
//     multiplied by zero, so decoding sees the same frames);
//   - the decoder loop's own cost per emitted token: a decoded window minus the same model
//     calls made bare;
//   - peak resident memory of the disk-backed route for a 10-minute and a 2-hour file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/ml/MLModel.h"
#include "speech/asr/ASRConstants.h"
#include "speech/asr/AsrManager.h"
#include "speech/asr/TdtDecoderV3.h"
#include "speech/asr/TdtModelInference.h"
#include "speech/foundation/ANEMemoryUtils.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"

namespace {

using namespace VoxLattice;
namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using voxl::testing::ParakeetVersion;
using voxl::testing::ToneBurst;

constexpr int kFrame = 1280;

// Replaces the folder's encoder with one that does four 1024 x 1024 layers per frame.
void writeHeavyEncoder(const fs::path& folder) {
  voxl::testing::SmallModel model;
  model.onnxText = R"(<ir_version: 8, opset_import: ["" : 17]>
encoder (float[1, 1, F] mel, int32[1] mel_length) => (float[1, 1024, F] encoder, int32[1] encoder_length) {
  wide = Mul(mel, widen)
  rows = Transpose<perm = [0, 2, 1]>(wide)
  a1 = MatMul(rows, w1)
  r1 = Relu(a1)
  a2 = MatMul(r1, w2)
  r2 = Relu(a2)
  a3 = MatMul(r2, w3)
  r3 = Relu(a3)
  a4 = MatMul(r3, w4)
  columns = Transpose<perm = [0, 2, 1]>(a4)
  zero = Constant<value = float[1] {0}>()
  nothing = Mul(columns, zero)
  encoder = Add(wide, nothing)
  encoder_length = Identity(mel_length)
}
)";
  model.initializers.push_back({"widen", {1, 1024, 1}, std::vector<float>(1024, 1.0f), false});
  std::mt19937 random(7);
  std::uniform_real_distribution<float> weight(-0.03f, 0.03f);
  for (const char* name : {"w1", "w2", "w3", "w4"}) {
    std::vector<float> values(1024 * 1024);
    for (float& v : values) v = weight(random);
    model.initializers.push_back({name, {1024, 1024}, std::move(values), false});
  }
  fs::remove_all(folder / "Encoder.mlmodelc");
  voxl::testing::writeModelFolder(folder, "Encoder", model);
}

// A token (duration bin 1) every `spacing` frames, cycling through 90 ids.
std::vector<ToneBurst> bursts(int frames, int spacing) {
  std::vector<ToneBurst> out;
  int i = 0;
  for (int f = 2; f + 4 < frames; f += spacing, ++i) out.push_back({f, 1, 11 + 10 * (i % 90)});
  return out;
}

struct Fixture {
  explicit Fixture(bool heavy) {
    const fs::path folder = voxl::testing::writeParakeetRepository(dir.path(), {.version = ParakeetVersion::v3});
    if (heavy) writeHeavyEncoder(folder);
    models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
  }
  voxl::testing::TempDir dir;
  AsrModels models;
};

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_ChunkedTenMinutes(benchmark::State& state) {
  static Fixture fixture(true);
  const int workers = static_cast<int>(state.range(0));
  const int frames = 10 * 60 * 16000 / kFrame;
  const std::vector<float> audio = voxl::testing::parakeetToneBursts(bursts(frames, 9), frames);
  AsrManager manager(ASRConfig(16000, TdtConfig::defaultConfig(), 1024, workers), fixture.models);
  std::size_t tokens = 0;
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    TdtDecoderState decoderState(2);
    const ASRResult result = manager.transcribe(audio, decoderState);
    tokens = result.tokenTimings->size();
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  // CPU seconds of every thread per transcription: the same for 1 and 4 workers when the
  // workers add no work of their own; on a busy machine the wall time shows how much of it
  // the scheduler let run at once.
  state.counters["process_cpu_s"] = (processCpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
  state.counters["rtfx"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ChunkedTenMinutes)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One 15 s window with a token every second frame (94 tokens, 188 joint decisions).
MLMultiArray encodeDenseWindow(const AsrModels& models) {
  const auto samples = voxl::testing::parakeetToneBursts(bursts(188, 2), 188);
  MLMultiArray audio({1, static_cast<std::int64_t>(samples.size())}, MLMultiArrayDataType::float32);
  std::copy(samples.begin(), samples.end(), audio.data<float>());
  MLMultiArray length({1}, MLMultiArrayDataType::int32);
  length.data<std::int32_t>()[0] = static_cast<std::int32_t>(samples.size());
  return models.encoder
      ->prediction(models.preprocessor->prediction(MLDictionaryFeatureProvider(
          std::map<std::string, MLMultiArray>{{"audio_signal", audio}, {"audio_length", length}})))
      .multiArray("encoder");
}

struct Window {
  Window() : fixture(false), encoder(encodeDenseWindow(fixture.models)) {}
  Fixture fixture;
  MLMultiArray encoder;
};

void BM_DecoderWindow(benchmark::State& state) {
  static Window window;
  std::size_t tokens = 0;
  for (auto _ : state) {
    TdtDecoderState decoderState(2);
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    const TdtHypothesis h =
        decoder.decodeWithTimings(window.encoder, 188, 188, *window.fixture.models.decoder,
                                  *window.fixture.models.joint, decoderState, 0, false, 0, std::nullopt, nullptr);
    tokens = h.ySequence.size();
    benchmark::DoNotOptimize(h.score);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["per_token"] = benchmark::Counter(
      static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecoderWindow)->Unit(benchmark::kMicrosecond);

// The model calls of BM_DecoderWindow alone: 188 joint calls (one per frame, on prepared
// inputs) and 95 decoder calls (priming plus one per token).
void BM_DecoderWindowModelCallsOnly(benchmark::State& state) {
  static Window window;
  const auto& models = window.fixture.models;
  TdtDecoderState decoderState(2);
  MLMultiArray targets({1, 1}, MLMultiArrayDataType::int32);
  MLMultiArray targetLength({1}, MLMultiArrayDataType::int32);
  targetLength.data<std::int32_t>()[0] = 1;
  // The decoder's own layout: the innermost dimension padded to 16 elements.
  const std::int64_t encoderShape[] = {1, 1024, 1};
  const std::int64_t decoderShape[] = {1, 640, 1};
  const MLMultiArray encoderStep =
      ANEMemoryUtils::createAlignedArray(encoderShape, MLMultiArrayDataType::float32, true);
  const MLMultiArray decoderStep =
      ANEMemoryUtils::createAlignedArray(decoderShape, MLMultiArrayDataType::float32, true);
  platform::ml::MLPredictionOptions decoderOptions;
  decoderOptions.outputBackings = {{"h_out", decoderState.hiddenState}, {"c_out", decoderState.cellState}};
  MLMultiArray tokenId({1, 1, 1}, MLMultiArrayDataType::int32);
  MLMultiArray tokenProb({1, 1, 1}, MLMultiArrayDataType::float32);
  MLMultiArray duration({1, 1, 1}, MLMultiArrayDataType::int32);
  platform::ml::MLPredictionOptions jointOptions;
  jointOptions.outputBackings = {{"token_id", tokenId}, {"token_prob", tokenProb}, {"duration", duration}};
  const MLDictionaryFeatureProvider decoderInput(
      std::map<std::string, MLFeatureValue>{{"targets", MLFeatureValue(targets)},
                                            {"target_length", MLFeatureValue(targetLength)},
                                            {"h_in", MLFeatureValue(decoderState.hiddenState)},
                                            {"c_in", MLFeatureValue(decoderState.cellState)}});
  const MLDictionaryFeatureProvider jointInput(std::map<std::string, MLFeatureValue>{
      {"encoder_step", MLFeatureValue(encoderStep)}, {"decoder_step", MLFeatureValue(decoderStep)}});
  for (auto _ : state) {
    for (int i = 0; i < 95; ++i) benchmark::DoNotOptimize(models.decoder->prediction(decoderInput, decoderOptions));
    for (int i = 0; i < 188; ++i) benchmark::DoNotOptimize(models.joint->prediction(jointInput, jointOptions));
  }
  state.counters["per_token"] =
      benchmark::Counter(94.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecoderWindowModelCallsOnly)->Unit(benchmark::kMicrosecond);

// A 16 kHz mono 16-bit WAV of `minutes`, written block by block (never whole in memory).
void writeLongWav(const fs::path& path, int minutes) {
  const std::int64_t frames = static_cast<std::int64_t>(minutes) * 60 * 16000 / kFrame;
  const std::uint32_t bytes = static_cast<std::uint32_t>(frames * kFrame * 2);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  std::vector<std::int16_t> block(kFrame);
  for (std::int64_t f = 0; f < frames; ++f) {
    // A burst every 9 frames, tokens cycling as in bursts().
    const int token = f % 9 == 2 ? 11 + 10 * static_cast<int>((f / 9) % 90) : 0;
    const auto level = static_cast<std::int16_t>(token * 32767 / 1000);
    for (int i = 0; i < kFrame; ++i) block[static_cast<std::size_t>(i)] = (i / 16) % 2 == 0 ? level : -level;
    out.write(reinterpret_cast<const char*>(block.data()), kFrame * 2);
  }
}

// Resident memory in kB: now ("VmRSS") or the peak since the last reset ("VmHWM").
long statusKb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

void BM_DiskRoutePeakMemory(benchmark::State& state) {
  static Fixture fixture(false);
  const int minutes = static_cast<int>(state.range(0));
  const fs::path wav = fixture.dir.path() / ("long-" + std::to_string(minutes) + ".wav");
  if (!fs::exists(wav)) writeLongWav(wav, minutes);
  AsrManager manager(ASRConfig::defaultConfig(), fixture.models);
  long peakGrowth = 0;
  long peakAnon = 0;
  long peakFile = 0;
  std::size_t tokens = 0;
  for (auto _ : state) {
    // Resets the peak to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base = statusKb("VmRSS");
    // Samples the two kinds of resident memory while the transcription runs.
    std::atomic<bool> done = false;
    std::jthread sampler([&] {
      while (!done) {
        peakAnon = std::max(peakAnon, statusKb("RssAnon"));
        peakFile = std::max(peakFile, statusKb("RssFile"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    TdtDecoderState decoderState(2);
    tokens = manager.transcribe(wav, decoderState).tokenTimings->size();
    done = true;
    sampler.join();
    peakGrowth = std::max(peakGrowth, statusKb("VmHWM") - base);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["peak_growth_MB"] = static_cast<double>(peakGrowth) / 1024.0;
  state.counters["peak_MB"] = static_cast<double>(statusKb("VmHWM")) / 1024.0;
  state.counters["sampled_anon_MB"] = static_cast<double>(peakAnon) / 1024.0;
  state.counters["sampled_file_MB"] = static_cast<double>(peakFile) / 1024.0;
}
BENCHMARK(BM_DiskRoutePeakMemory)->Arg(10)->Arg(120)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
