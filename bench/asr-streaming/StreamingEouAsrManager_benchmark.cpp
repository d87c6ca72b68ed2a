// The end-of-utterance streaming engine's own work per chunk (conversion, the chunk's
// log-mel, input arrays, state snapshots, decoding bookkeeping, end-of-utterance
// tracking) beside its model predictions, on the small test models.
//
// Steady state is silence after a word: every chunk runs exactly one encoder, one
// prediction-network and one joint prediction (the joint answers end of utterance on the
// first frame). BM_EouEngineChunk times the whole chunk; BM_EouPredictionsPerChunk times
// those three predictions alone with the same inputs; the engine's own time per chunk is
// the difference. The test encoder leaves its cache outputs out, so its prediction costs
// microseconds; the engine still hands it the full-size caches.
#include <benchmark/benchmark.h>

#include "platform/ml/MLModel.h"
#include "speech/asr-streaming/RnntDecoder.h"
#include "speech/asr-streaming/StreamingEouAsrManager.h"
#include "speech/foundation/AudioMelSpectrogram.h"
#include "testing/ParakeetEouModelBuilder.h"
#include "testing/TempDir.h"

namespace {

using namespace VoxLattice;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

StreamingChunkSize sizeOf(const benchmark::State& state) {
  return state.range(0) == 160 ? StreamingChunkSize::ms160 : StreamingChunkSize::ms1280;
}

std::filesystem::path writeFolder(const voxl::testing::TempDir& dir) {
  voxl::testing::EouFolderOptions options;
  options.encoder.omitOutputs = {"new_pre_cache", "new_cache_last_channel", "new_cache_last_time",
                                 "new_cache_last_channel_len"};
  return voxl::testing::writeParakeetEouFolder(dir.path() / "models", options);
}

platform::media::PcmBuffer bufferOf(const std::vector<float>& samples) {
  auto buffer = platform::media::PcmBuffer::make({}, static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return *buffer;
}

void BM_EouEngineChunk(benchmark::State& state) {
  const StreamingChunkSize size = sizeOf(state);
  voxl::testing::TempDir dir;
  StreamingEouAsrManager engine({}, size);
  engine.loadModels(writeFolder(dir));
  engine.setPartialCallback([](const std::string& text) { benchmark::DoNotOptimize(text.data()); });
  // One word, then silence: from the second chunk on every chunk is end-of-utterance only.
  engine.appendAudio(bufferOf(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 5}}, 32)));
  engine.processBufferedAudio();
  // Each iteration adds one shift of (quiet, not digital zero) audio: exactly one chunk.
  std::vector<float> shift(static_cast<std::size_t>(shiftSamples(size)));
  for (std::size_t i = 0; i < shift.size(); ++i) shift[i] = (i % 2 ? 1e-6f : -1e-6f);
  const platform::media::PcmBuffer buffer = bufferOf(shift);
  for (auto _ : state) {
    engine.appendAudio(buffer);
    engine.processBufferedAudio();
  }
  state.counters["chunks"] = static_cast<double>(engine.processedChunks());
  state.counters["audio_ms/chunk"] = static_cast<double>(shiftSamples(size)) / 16.0;
}
BENCHMARK(BM_EouEngineChunk)->Arg(160)->Arg(1280)->Unit(benchmark::kMicrosecond);

void BM_EouPredictionsPerChunk(benchmark::State& state) {
  const StreamingChunkSize size = sizeOf(state);
  voxl::testing::TempDir dir;
  const auto folder = writeFolder(dir);
  const auto encoder = MLModel::load(folder / "streaming_encoder.mlmodelc");
  const auto decoder = MLModel::load(folder / "decoder.mlmodelc");
  const auto joint = MLModel::load(folder / "joint_decision.mlmodelc");
  // The engine's inputs for one quiet chunk.
  AudioMelSpectrogram mel;
  const auto features = mel.computeFlat(std::vector<float>(static_cast<std::size_t>(chunkSamples(size)), 1e-6f));
  MLMultiArray audioSignal({1, 128, features.numFrames}, MLMultiArrayDataType::float32);
  std::copy(features.mel.begin(), features.mel.end(), audioSignal.data<float>());
  MLMultiArray audioLength({1}, MLMultiArrayDataType::int32);
  audioLength.data<std::int32_t>()[0] = features.numFrames;
  const MLMultiArray preCache({1, 128, preCacheSize(size)}, MLMultiArrayDataType::float32);
  const MLMultiArray channel({17, 1, 70, 512}, MLMultiArrayDataType::float32);
  const MLMultiArray time({17, 1, 512, 8}, MLMultiArrayDataType::float32);
  const MLMultiArray len({1}, MLMultiArrayDataType::int32);
  const MLDictionaryFeatureProvider encoderInput(
      std::map<std::string, MLFeatureValue>{{"audio_signal", MLFeatureValue(audioSignal)},
                                            {"audio_length", MLFeatureValue(audioLength)},
                                            {"pre_cache", MLFeatureValue(preCache)},
                                            {"cache_last_channel", MLFeatureValue(channel)},
                                            {"cache_last_time", MLFeatureValue(time)},
                                            {"cache_last_channel_len", MLFeatureValue(len)}});
  const MLMultiArray h({1, 1, 640}, MLMultiArrayDataType::float32);
  const MLMultiArray c({1, 1, 640}, MLMultiArrayDataType::float32);
  // After a word the decoder is fed that word: silence then gives end of utterance.
  const auto decoderInput = RnntDecoder::prepareDecoderInput(5, h, c);
  for (auto _ : state) {
    const auto encoded = encoder->prediction(encoderInput);
    const auto step = RnntDecoder::extractEncoderStep(encoded.multiArray("encoded_output"), 0, 4);
    const auto projection = decoder->prediction(decoderInput);
    const auto choice = joint->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
        {"encoder_step", MLFeatureValue(step)}, {"decoder_step", MLFeatureValue(projection.multiArray("decoder"))}}));
    benchmark::DoNotOptimize(choice.multiArray("token_id").dataPointer());
  }
}
BENCHMARK(BM_EouPredictionsPerChunk)->Arg(160)->Arg(1280)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
