// The Nemotron streaming engine's own work per 1120 ms chunk (conversion, the mel window
// and tail, input arrays, frame extraction, decoder output slicing, the argmax over 1025
// logits, state bookkeeping) beside its model predictions, on small test models of the
// real widths: encoder output D = 1024, LSTM H = 640, 1025 logits.
//
// Steady state is silence: each chunk runs the preprocessor, the encoder and, for each of
// its 14 frames, one decoder and one joint prediction (the blank on the first call).
// BM_NemotronEngineChunk times the whole chunk; BM_NemotronPredictionsPerChunk times those
// 30 predictions alone with the same inputs; the engine's own time is the difference.
#include <benchmark/benchmark.h>

#include "platform/ml/MLModel.h"
#include "speech/asr-streaming/StreamingNemotronAsrManager.h"
#include "testing/NemotronModelBuilder.h"
#include "testing/TempDir.h"

namespace {

using namespace VoxLattice;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

voxl::testing::NemotronModelSpec benchSpec() {
  voxl::testing::NemotronModelSpec layout;
  layout.melFeatures = 128;
  layout.encoderDim = 1024;
  layout.decoderHidden = 640;
  layout.vocabSize = 1024;
  return layout;
}

platform::media::PcmBuffer bufferOf(const std::vector<float>& samples) {
  auto buffer = platform::media::PcmBuffer::make({}, static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return *buffer;
}

MLMultiArray int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
  MLMultiArray array(std::move(shape), MLMultiArrayDataType::int32);
  array.data<std::int32_t>()[0] = value;
  return array;
}

void BM_NemotronEngineChunk(benchmark::State& state) {
  voxl::testing::TempDir dir;
  StreamingNemotronAsrManager engine;
  engine.loadModels(voxl::testing::writeNemotronFolder(dir.path() / "models", benchSpec()));
  engine.setPartialCallback([](const std::string& text) { benchmark::DoNotOptimize(text.data()); });
  const platform::media::PcmBuffer chunk = bufferOf(std::vector<float>(17920, 0.0f));
  for (auto _ : state) {
    engine.appendAudio(chunk);
    engine.processBufferedAudio();
  }
  state.counters["audio_ms/chunk"] = 1120;
}
BENCHMARK(BM_NemotronEngineChunk)->Unit(benchmark::kMicrosecond);

void BM_NemotronPredictionsPerChunk(benchmark::State& state) {
  voxl::testing::TempDir dir;
  const auto layout = benchSpec();
  const auto folder = voxl::testing::writeNemotronFolder(dir.path() / "models", layout);
  const auto preprocessor = MLModel::load(folder / "preprocessor.mlmodelc");
  const auto encoder = MLModel::load(folder / "encoder/encoder_int8.mlmodelc");
  const auto decoder = MLModel::load(folder / "decoder.mlmodelc");
  const auto joint = MLModel::load(folder / "joint.mlmodelc");
  const MLMultiArray audio({1, 17920}, MLMultiArrayDataType::float32);
  const MLMultiArray window({1, 128, 121}, MLMultiArrayDataType::float32);
  const MLMultiArray channel(layout.cacheChannelShape, MLMultiArrayDataType::float32);
  const MLMultiArray time(layout.cacheTimeShape, MLMultiArrayDataType::float32);
  const MLMultiArray h({2, 1, 640}, MLMultiArrayDataType::float32);
  const MLMultiArray c({2, 1, 640}, MLMultiArrayDataType::float32);
  const MLMultiArray frame({1, 1024, 1}, MLMultiArrayDataType::float32);
  const MLMultiArray step({1, 640, 1}, MLMultiArrayDataType::float32);
  for (auto _ : state) {
    auto mel = preprocessor->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
        {"audio", MLFeatureValue(audio)}, {"audio_length", MLFeatureValue(int32Array({1}, 17920))}}));
    auto encoded = encoder->prediction(MLDictionaryFeatureProvider(
        std::map<std::string, MLFeatureValue>{{"mel", MLFeatureValue(window)},
                                              {"mel_length", MLFeatureValue(int32Array({1}, 121))},
                                              {"cache_channel", MLFeatureValue(channel)},
                                              {"cache_time", MLFeatureValue(time)},
                                              {"cache_len", MLFeatureValue(int32Array({1}, 1))}}));
    benchmark::DoNotOptimize(mel.multiArray("mel").dataPointer());
    benchmark::DoNotOptimize(encoded.multiArray("encoded").dataPointer());
    for (int f = 0; f < 14; ++f) {
      auto out = decoder->prediction(MLDictionaryFeatureProvider(
          std::map<std::string, MLFeatureValue>{{"token", MLFeatureValue(int32Array({1, 1}, 1024))},
                                                {"token_length", MLFeatureValue(int32Array({1}, 1))},
                                                {"h_in", MLFeatureValue(h)},
                                                {"c_in", MLFeatureValue(c)}}));
      auto logits = joint->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
          {"encoder", MLFeatureValue(frame)}, {"decoder", MLFeatureValue(step)}}));
      benchmark::DoNotOptimize(out.multiArray("decoder_out").dataPointer());
      benchmark::DoNotOptimize(logits.multiArray("logits").dataPointer());
    }
  }
}
BENCHMARK(BM_NemotronPredictionsPerChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
