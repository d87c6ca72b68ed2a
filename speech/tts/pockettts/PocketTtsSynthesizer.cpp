/*
 * Runs PocketTTS inference step by step over models and constants taken from a PocketTtsModelStore
 * bound to the calling thread. Text is tokenized and embedded, and a cond-step model writes voice
 * and text into a per-layer KV cache. Each audio frame then takes one flow-LM step, a few Euler
 * steps of the flow decoder starting from seeded Gaussian noise, and one Mimi decoder call whose
 * state carries on from frame to frame. synthesizeStreaming runs that loop for one text on a
 * jthread feeding a channel, and synthesize drains such a stream into one buffer and WAV.
 * makeSession prefills the voice once and hands everything to PocketTtsSession; these three need a
 * store bound through Binding.
 */
#include "speech/tts/pockettts/PocketTtsSynthesizer.h"

#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArrayDataType.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioWAV.h"
#include "speech/tts/pockettts/AudioPostProcessor.h"
#include "speech/tts/pockettts/PocketTTSError.h"
#include "speech/tts/pockettts/PocketTtsConstants.h"
#include "speech/tts/pockettts/PocketTtsModelStore.h"
#include "speech/tts/pockettts/PocketTtsSession.h"
#include "speech/tts/pockettts/PocketTtsTextProcessing.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Each cache holds two blocks along the first dimension, each kvCacheMaxLen x 16 x 64 floats;
// kCacheBlock = kvCacheMaxLen * 1024 is where the second block starts.
const std::vector<std::int64_t> kCacheShape{2, 1, PocketTtsConstants::kvCacheMaxLen, 16, 64};
constexpr std::size_t kCacheBlock = static_cast<std::size_t>(PocketTtsConstants::kvCacheMaxLen) * 1024;

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsSynthesizer");
  return instance;
}

// The first `count` values of the array as float32, whatever its element type.
void copyAsFloats(const MLMultiArray& source, std::size_t count, float* out) {
  // Asking for more values than the array holds throws; asking for fewer reads just that prefix in
  // element order.
  if (count > static_cast<std::size_t>(source.count())) {
    throw PocketTTSError::processingFailed("array " + source.description() + " holds fewer than " +
                                           std::to_string(count) + " values");
  }
  // Non-contiguous arrays are copied first so the raw pointer reads below follow logical element
  // order.
  const MLMultiArray array = source.isContiguous() ? source : source.contiguousCopy();
  switch (array.dataType()) {
    case MLMultiArrayDataType::float32: std::memcpy(out, array.data<float>(), count * sizeof(float)); return;
    case MLMultiArrayDataType::float16:
      // Half-precision values are read as raw 16-bit patterns and widened into out.
      platform::ml::convertFloat16ToFloat(std::span<const std::uint16_t>(array.data<std::uint16_t>(), count),
                                          std::span<float>(out, count));
      return;
    case MLMultiArrayDataType::float64:
    case MLMultiArrayDataType::int32:
      // Element-by-element path through value() for the types that need a numeric conversion.
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
      return;
  }
  // Reached only by element types the switch does not return for.
  throw PocketTTSError::processingFailed("unsupported element type of " + array.description());
}

// Every caller passes a shape whose element count equals values.size(), so the copy fills the
// array exactly.
MLMultiArray floatArray(std::vector<std::int64_t> shape, std::span<const float> values) {
  MLMultiArray array(std::move(shape), MLMultiArrayDataType::float32);
  std::memcpy(array.data<float>(), values.data(), values.size() * sizeof(float));
  return array;
}

// A 1 x 1 float32 array, the form the flow decoder takes for s and t.
MLMultiArray scalar(float value) { return floatArray({1, 1}, std::span<const float>(&value, 1)); }

// A missing feature gives nullopt; each caller turns nullopt into a named processing error.
std::optional<MLMultiArray> arrayOutput(const MLDictionaryFeatureProvider& out, const std::string& name) {
  const auto value = out.featureValue(name);
  return value ? value->multiArrayValue() : std::nullopt;
}

// Inputs are named cache0, position0, cache1, and so on up to layers; at() throws
// std::out_of_range if the state has fewer layers.
void addLayerInputs(std::map<std::string, MLFeatureValue>& inputs, const PocketTtsSynthesizer::KVCacheState& state,
                    std::size_t layers) {
  for (std::size_t i = 0; i < layers; ++i) {
    inputs.emplace("cache" + std::to_string(i), MLFeatureValue(state.caches.at(i)));
    inputs.emplace("position" + std::to_string(i), MLFeatureValue(state.positions.at(i)));
  }
}

// Output names come from keys rather than a fixed scheme; layers are replaced in order, so the
// state must already hold at least as many entries as cacheKeys.
void replaceLayers(const MLDictionaryFeatureProvider& out, PocketTtsSynthesizer::KVCacheState& state,
                   const PocketTtsLayerKeys& keys, const std::string& modelName) {
  for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
    auto cache = arrayOutput(out, keys.cacheKeys[i]);
    if (!cache) throw PocketTTSError::processingFailed("Missing " + modelName + " cache output: " + keys.cacheKeys[i]);
    auto position = arrayOutput(out, keys.positionKeys[i]);
    if (!position) {
      throw PocketTTSError::processingFailed("Missing " + modelName + " position output: " + keys.positionKeys[i]);
    }
    state.caches[i] = std::move(*cache);
    state.positions[i] = std::move(*position);
  }
}

}  // namespace

// Copies the first dim values, converted to float32, into a fresh 1 x dim array.
MLMultiArray PocketTtsSynthesizer::reshapeToFlat(const MLMultiArray& source, int dim) {
  MLMultiArray flat({1, dim}, MLMultiArrayDataType::float32);
  copyAsFloats(source, static_cast<std::size_t>(dim), flat.data<float>());
  return flat;
}

MLMultiArray PocketTtsSynthesizer::createConditioningToken(std::span<const float> floats, std::size_t offset, int dim) {
  const auto count = static_cast<std::size_t>(dim);
  // The offset test comes first so floats.size() - offset cannot wrap; e.g. 100 values allow
  // offset 60 with dim 40, but offset 61 or 101 throws.
  if (offset > floats.size() || floats.size() - offset < count) {
    throw PocketTTSError::processingFailed("conditioning token " + std::to_string(offset) + "+" + std::to_string(dim) +
                                           " lies outside " + std::to_string(floats.size()) + " values");
  }
  return floatArray({1, 1, dim}, floats.subspan(offset, count));
}

std::vector<float> PocketTtsSynthesizer::readFloatArray(const MLMultiArray& array, std::size_t count) {
  std::vector<float> values(count);
  // count 0 returns an empty vector without reading the array.
  if (count > 0) copyAsFloats(array, count, values.data());
  return values;
}

// Full-capacity caches with one-element positions, one pair per layer; the starting point when a
// voice has no snapshot.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState(int layers) {
  KVCacheState state;
  for (int i = 0; i < layers; ++i) {
    state.caches.emplace_back(kCacheShape, MLMultiArrayDataType::float32);
    state.positions.emplace_back(std::vector<std::int64_t>{1}, MLMultiArrayDataType::float32);
  }
  return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::kvCacheStateFromSnapshot(
    const PocketTtsVoiceCacheSnapshot& snapshot, int layers) {
  // Layer count and length are checked before any copy, so a mismatched snapshot yields no partial
  // state.
  if (snapshot.layers.size() != static_cast<std::size_t>(layers)) {
    throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                           " != model layer count " + std::to_string(layers));
  }
  if (snapshot.cacheSeqLen > PocketTtsConstants::kvCacheMaxLen) {
    throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(snapshot.cacheSeqLen) +
                                           " exceeds model capacity " +
                                           std::to_string(PocketTtsConstants::kvCacheMaxLen));
  }
  // Each stored half holds cacheSeqLen * 1024 floats, with a negative length counting as 0. E.g.
  // cacheSeqLen 10 needs 20480 floats per layer: the first 10240 go to the start of the cache, the
  // rest to kCacheBlock.
  const std::size_t half = static_cast<std::size_t>(std::max<std::int64_t>(snapshot.cacheSeqLen, 0)) * 1024;
  KVCacheState state;
  for (std::size_t layer = 0; layer < snapshot.layers.size(); ++layer) {
    const PocketTtsVoiceCacheSnapshot::LayerCache& source = snapshot.layers[layer];
    if (source.cache.size() != 2 * half) {
      throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(layer) + " has " +
                                             std::to_string(source.cache.size()) + " floats, expected " +
                                             std::to_string(2 * half));
    }
    MLMultiArray cache(kCacheShape, MLMultiArrayDataType::float32);
    float* data = cache.data<float>();
    std::memcpy(data, source.cache.data(), half * sizeof(float));
    std::memcpy(data + kCacheBlock, source.cache.data() + half, half * sizeof(float));
    state.caches.push_back(std::move(cache));
    const float offset = static_cast<float>(source.offset);
    // The layer's offset becomes its position, as a one-element float32 array like those of
    // emptyKVCacheState.
    state.positions.push_back(floatArray({1}, std::span<const float>(&offset, 1)));
  }
  return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state) {
  // Builds fresh arrays of the same shape and type and fills them from the source, so the clone
  // and the source hold separate arrays.
  auto copy = [](const MLMultiArray& source) {
    MLMultiArray target(source.shape(), source.dataType());
    target.copyElements(source);
    return target;
  };
  KVCacheState clone;
  for (const MLMultiArray& cache : state.caches) clone.caches.push_back(copy(cache));
  for (const MLMultiArray& position : state.positions) clone.positions.push_back(copy(position));
  return clone;
}

void PocketTtsSynthesizer::runCondStep(const MLMultiArray& conditioning, KVCacheState& state,
                                       const platform::ml::MLModel& model, const PocketTtsLayerKeys& layerKeys) {
  std::map<std::string, MLFeatureValue> inputs{{"conditioning", MLFeatureValue(conditioning)}};
  addLayerInputs(inputs, state, layerKeys.cacheKeys.size());
  const MLDictionaryFeatureProvider out = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
  // The outputs replace every layer's cache and position, so after the call the state includes
  // this conditioning token.
  replaceLayers(out, state, layerKeys, "cond_step");
}

PocketTtsSynthesizer::FlowLMStepResult PocketTtsSynthesizer::runFlowLMStep(const MLMultiArray& sequence,
                                                                           const MLMultiArray& bosEmb,
                                                                           KVCacheState& state,
                                                                           const platform::ml::MLModel& model,
                                                                           const PocketTtsLayerKeys& layerKeys) {
  // Keys are checked before prediction and both outputs before replaceLayers, so a missing output
  // throws with the cache state as it was.
  if (!layerKeys.transformerOut || !layerKeys.eosLogit) {
    throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
  }
  std::map<std::string, MLFeatureValue> inputs{{"sequence", MLFeatureValue(sequence)},
                                               {"bos_emb", MLFeatureValue(bosEmb)}};
  addLayerInputs(inputs, state, layerKeys.cacheKeys.size());
  const MLDictionaryFeatureProvider out = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
  auto transformer = arrayOutput(out, *layerKeys.transformerOut);
  if (!transformer) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
  const auto eos = arrayOutput(out, *layerKeys.eosLogit);
  if (!eos) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
  // Only the first element of the EOS output is read.
  const float logit = readFloatArray(*eos, 1)[0];
  replaceLayers(out, state, layerKeys, "flowlm_step");
  return {std::move(*transformer), logit};
}

std::vector<float> PocketTtsSynthesizer::runFlowDecoderStep(const MLMultiArray& transformerOut,
                                                            std::span<const float> latent, float s, float t,
                                                            const platform::ml::MLModel& model) {
  const MLDictionaryFeatureProvider out =
      model.prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
          {"transformer_out", MLFeatureValue(transformerOut)},
          {"latent",
           MLFeatureValue(floatArray({1, PocketTtsConstants::latentDim}, latent.first(PocketTtsConstants::latentDim)))},
          {"s", MLFeatureValue(scalar(s))},
          {"t", MLFeatureValue(scalar(t))}}));
  const std::set<std::string> names = out.featureNames();
  // The velocity is whichever output name sorts first in the set; an empty output set throws.
  const auto velocity = names.empty() ? std::nullopt : arrayOutput(out, *names.begin());
  if (!velocity) throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
  return readFloatArray(*velocity, PocketTtsConstants::latentDim);
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(
    const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
    const std::optional<std::vector<float>>& bosBeforeVoice, const platform::ml::MLModel& model,
    const PocketTtsLayerKeys& layerKeys) {
  const auto layers = static_cast<int>(layerKeys.cacheKeys.size());
  constexpr int kDim = PocketTtsConstants::embeddingDim;
  KVCacheState state;
  // A stored snapshot stands in for the audio prompt entirely; otherwise the prompt runs through
  // the cond model on an empty cache.
  if (voiceData.cacheSnapshot) {
    state = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers);
  } else {
    state = emptyKVCacheState(layers);
    // promptLength 0 means no voice conditioning at all; otherwise bos_before_voice of exactly
    // embeddingDim floats is required.
    if (voiceData.promptLength >= 1) {
      if (!bosBeforeVoice) {
        throw PocketTTSError::processingFailed(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to "
            "get constants_bin/bos_before_voice.bin (added in the VoxLattice #592 fix).");
      }
      if (bosBeforeVoice->size() != static_cast<std::size_t>(kDim)) {
        throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) +
                                               " floats, expected " + std::to_string(kDim));
      }
      const auto frames = static_cast<std::size_t>(voiceData.promptLength);
      // The prompt may hold more than promptLength frames; only the first promptLength *
      // embeddingDim floats are used.
      if (voiceData.audioPrompt.size() < frames * kDim) {
        throw PocketTTSError::processingFailed("voice prompt has " + std::to_string(voiceData.audioPrompt.size()) +
                                               " floats, expected " + std::to_string(frames * kDim));
      }
      // bos_before_voice goes first, then one step per prompt frame; e.g. promptLength 3 makes
      // four cond steps before any text.
      runCondStep(createConditioningToken(*bosBeforeVoice, 0, kDim), state, model, layerKeys);
      for (std::size_t i = 0; i < frames; ++i) {
        runCondStep(createConditioningToken(voiceData.audioPrompt, i * kDim, kDim), state, model, layerKeys);
      }
    }
  }
  // Text rows follow the voice; makeSession passes none to get the voice alone.
  for (const std::vector<float>& row : textEmbeddings) {
    runCondStep(createConditioningToken(row, 0, kDim), state, model, layerKeys);
  }
  // Layer 0's position is logged, truncated to an integer.
  const float position = state.positions.empty() ? 0.0f : readFloatArray(state.positions[0], 1)[0];
  logger().info("KV cache prefilled to position " + std::to_string(static_cast<long long>(position)));
  return state;
}

std::vector<float> PocketTtsSynthesizer::runMimiDecoder(std::span<const float> latent, MimiState& state,
                                                        const platform::ml::MLModel& model,
                                                        const PocketTtsMimiKeys& mimiKeys) {
  std::map<std::string, MLFeatureValue> inputs{
      {"latent",
       MLFeatureValue(floatArray({1, PocketTtsConstants::latentDim}, latent.first(PocketTtsConstants::latentDim)))}};
  // Every mapped input must already be in state; a missing one throws before the model runs.
  for (const auto& [input, output] : mimiKeys.stateMapping) {
    const auto tensor = state.tensors.find(input);
    if (tensor == state.tensors.end()) {
      throw PocketTTSError::processingFailed("Mimi state missing tensor '" + input + "'");
    }
    inputs.emplace(input, MLFeatureValue(tensor->second));
  }
  const MLDictionaryFeatureProvider out = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
  const auto audio = arrayOutput(out, mimiKeys.audioOutput);
  if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
  // One frame is samplesPerFrame values from the audio output, read before the state outputs.
  std::vector<float> samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame);
  for (const auto& [input, output] : mimiKeys.stateMapping) {
    auto next = arrayOutput(out, output);
    if (!next) throw PocketTTSError::processingFailed("Missing Mimi state output: " + output + " (for " + input + ")");
    // Each output is stored back under its input name, ready to feed the next call.
    state.tensors.insert_or_assign(input, std::move(*next));
  }
  return samples;
}

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const fs::path& languageRoot,
                                                                           const PocketTtsMimiKeys& mimiKeys) {
  const fs::path folder = languageRoot / "constants_bin" / "mimi_init_state";
  MimiState state;
  // One tensor per declared shape. The matching file in constants_bin/mimi_init_state is used only
  // if it is a regular file of exactly 4 bytes per element; otherwise the array stays as
  // constructed.
  for (const auto& [name, shape] : mimiKeys.stateShapes) {
    MLMultiArray array(shape, MLMultiArrayDataType::float32);
    const auto count = static_cast<std::size_t>(array.count());
    if (count > 0) {
      const fs::path file = folder / (name + ".bin");
      std::error_code error;
      if (fs::is_regular_file(file, error) && fs::file_size(file, error) == count * 4 && !error) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes(count * 4);
        if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
          throw fs::filesystem_error("cannot read Mimi state", file, std::make_error_code(std::errc::io_error));
        }
        float* data = array.data<float>();
        for (std::size_t i = 0; i < count; ++i) {
          std::uint32_t bits = 0;
          // Bytes are assembled with byte 0 lowest, a little-endian read that does not depend on
          // the host; e.g. 00 00 80 3F gives bits 0x3F800000, which is 1.0f.
          for (int b = 3; b >= 0; --b)
            bits = (bits << 8) | static_cast<std::uint8_t>(bytes[4 * i + static_cast<std::size_t>(b)]);
          std::memcpy(&data[i], &bits, 4);
        }
      }
    }
    state.tensors.insert_or_assign(name, std::move(array));
  }
  return state;
}

namespace {

// Per-thread binding: worker threads start with none, so Generator and Parts take everything from
// the store while the caller's binding is in force.
thread_local PocketTtsModelStore* tBoundStore = nullptr;

// Every entry point that reads models or voices from the store goes through here first.
PocketTtsModelStore& requireStore() {
  PocketTtsModelStore* store = PocketTtsSynthesizer::boundModelStore();
  if (store == nullptr) {
    throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  }
  return *store;
}

void checkTemperature(float temperature) {
  // Written as a negated >= so NaN fails as well as negative values.
  if (!(temperature >= 0.0f)) {
    throw PocketTTSError::processingFailed("temperature must be a number of at least 0, got " +
                                           std::to_string(temperature));
  }
}

std::string twoDecimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// What one stream's generation thread uses; taken from the store at set-up.
struct Generator {
  std::shared_ptr<const PocketTtsConstantsBundle> constants;
  PocketTtsVoiceData voiceData;
  std::vector<PocketTtsTextProcessing::TextChunk> chunks;
  std::shared_ptr<const platform::ml::MLModel> condModel, stepModel, flowModel, mimiModel;
  PocketTtsLayerKeys condLayerKeys, flowlmLayerKeys;
  PocketTtsMimiKeys mimiKeys;
  PocketTtsSynthesizer::MimiState mimiState;
  // Placeholders: synthesizeStreaming overwrites bosEmb and rng before the worker starts.
  MLMultiArray bosEmb{std::vector<std::int64_t>{PocketTtsConstants::latentDim}, MLMultiArrayDataType::float32};
  SeededRNG rng{0};
  float temperature = PocketTtsConstants::temperature;
  PocketTtsLanguage language = PocketTtsLanguage::english;

  // Unlike a session, each chunk prefills voice and text together from voiceData, so voice
  // conditioning reruns per chunk; noise and Mimi state still carry across chunks.
  void generate(const std::stop_token& stop, platform::concurrency::Channel<PocketTtsSynthesizer::AudioFrame>& out) {
    const auto chunkCount = static_cast<int>(chunks.size());
    for (int c = 0; c < chunkCount; ++c) {
      const auto& chunk = chunks[static_cast<std::size_t>(c)];
      const auto normalized = PocketTtsTextProcessing::normalizeText(chunk.text, chunk.isMidSentence, language);
      logger().info("Stream chunk " + std::to_string(c + 1) + "/" + std::to_string(chunkCount) + ": '" +
                    normalized.text + "'");
      const std::vector<int> ids = constants->tokenizer.encode(normalized.text);
      PocketTtsSynthesizer::KVCacheState cache =
          PocketTtsSynthesizer::prefillKVCache(voiceData, PocketTtsSynthesizer::embedTokens(ids, *constants),
                                               constants->bosBeforeVoice, *condModel, condLayerKeys);
      const int maxFrames = PocketTtsSynthesizer::estimateMaxFrames(chunk.text);
      MLMultiArray sequence = PocketTtsSynthesizer::createNaNSequence();
      std::optional<int> eosStep;
      for (int step = 0; step < maxFrames; ++step) {
        // A stop breaks out of this chunk, and the check after the loop leaves the chunk loop, so
        // the stream still ends with a plain finish().
        if (stop.stop_requested()) break;
        const auto result = PocketTtsSynthesizer::runFlowLMStep(sequence, bosEmb, cache, *stepModel, flowlmLayerKeys);
        if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
          eosStep = step;
          logger().info("Stream chunk " + std::to_string(c + 1) + " EOS at step " + std::to_string(step));
        }
        if (eosStep && step >= *eosStep + normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection) {
          break;
        }
        const std::vector<float> latent = PocketTtsSynthesizer::flowDecode(
            result.transformerOut, PocketTtsConstants::numLsdSteps, temperature, *flowModel, rng);
        std::vector<float> samples = PocketTtsSynthesizer::runMimiDecoder(latent, mimiState, *mimiModel, mimiKeys);
        // No utterance index: a stream covers a single text.
        out.push({std::move(samples), step, c, chunkCount, std::nullopt});
        sequence = PocketTtsSynthesizer::createSequenceFromLatent(latent);
      }
      if (stop.stop_requested()) break;
    }
    out.finish();
  }
};

}  // namespace

// Restores the previous binding on destruction, so nested bindings unwind in order: bind A, then
// B; when B's Binding ends, A is bound again.
PocketTtsSynthesizer::Binding::Binding(PocketTtsModelStore* store) : previous_(tBoundStore) { tBoundStore = store; }
PocketTtsSynthesizer::Binding::~Binding() { tBoundStore = previous_; }

// Null unless a Binding is alive on this thread.
PocketTtsModelStore* PocketTtsSynthesizer::boundModelStore() { return tBoundStore; }

PocketTtsSynthesizer::Stream::Stream(std::shared_ptr<platform::concurrency::Channel<AudioFrame>> channel,
                                     std::jthread worker)
    : channel_(std::move(channel)), worker_(std::move(worker)) {}

PocketTtsSynthesizer::Stream::~Stream() {
  if (channel_) channel_->cancel();  // stops the worker; the jthread joins it
}

// Cancelling the channel fires its termination callback, which requests the worker's stop; the
// worker is not joined here.
void PocketTtsSynthesizer::Stream::cancel() {
  if (channel_) channel_->cancel();
}

std::uint64_t PocketTtsSynthesizer::freshSeed() {
  std::uint64_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so it loops until all 8 are filled; EINTR retries
  // and any other error throws.
  while (got < sizeof seed) {
    const ssize_t n = getrandom(bytes + got, sizeof seed - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  return seed;
}

std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<int>& ids,
                                                                  const PocketTtsConstantsBundle& constants) {
  std::vector<std::vector<float>> rows;
  if (ids.empty()) return rows;
  constexpr std::size_t kDim = PocketTtsConstants::embeddingDim;
  // Rows are embeddingDim floats, and a table size not divisible by it drops the tail; an empty
  // ids list returns before the empty-table check.
  const std::size_t count = constants.textEmbedTable.size() / kDim;
  if (count == 0) throw PocketTTSError::processingFailed("text embedding table is empty");
  rows.reserve(ids.size());
  for (const int id : ids) {
    std::size_t row = 0;
    if (id >= 0 && static_cast<std::size_t>(id) < count) {
      row = static_cast<std::size_t>(id);
    } else {
      logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(count) + "), clamping");
      // Out-of-range ids are clamped rather than rejected: negative to row 0, too large to the
      // last row, e.g. id 7 in a 4-row table reads row 3.
      row = id < 0 ? 0 : count - 1;
    }
    const auto begin = constants.textEmbedTable.begin() + static_cast<std::ptrdiff_t>(row * kDim);
    rows.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(kDim));
  }
  return rows;
}

int PocketTtsSynthesizer::estimateMaxFrames(const std::string& text) {
  std::size_t words = 0;
  bool inWord = false;
  for (const char c : text) {
    // Only plain spaces separate words, not tabs or newlines; e.g. "hi there" is 2 words, giving
    // (2 + 2) * 12.5 = 50 frames, and empty text still gets 25.
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  return static_cast<int>((static_cast<double>(words) + 2.0) * 12.5);
}

std::vector<float> PocketTtsSynthesizer::flowDecode(const MLMultiArray& transformerOut, int numSteps, float temperature,
                                                    const platform::ml::MLModel& model, SeededRNG& rng) {
  constexpr int kLatent = PocketTtsConstants::latentDim;
  constexpr float kTwoPi = 6.28318548f;
  // Box-Muller noise scaled by sqrt(temperature). At temperature 0 every value is zero, but two
  // draws per element are still made, so the rng advances the same at any temperature.
  const float scale = std::sqrt(temperature);
  std::vector<float> x(kLatent);
  for (float& value : x) {
    const std::uint32_t r1 = rng.nextBounded((1u << 24) + 1);
    const std::uint32_t r2 = rng.nextBounded((1u << 24) + 1);
    // Adding the smallest positive float keeps u1 above zero, so log(u1) stays finite when r1 is
    // 0.
    const float u1 = static_cast<float>(r1) * 0x1p-24f + 0x1p-149f;
    const float u2 = static_cast<float>(r2) * 0x1p-24f;
    value = scale * std::sqrt(-2.0f * std::log(u1)) * std::cos(kTwoPi * u2);
  }
  // Flattened before the numSteps check, so a short transformer output throws even when no
  // integration runs.
  const MLMultiArray flat = reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim);
  if (numSteps <= 0) return x;
  // Euler steps over [0, 1]; e.g. numSteps 4 gives (s, t) = (0, 0.25), (0.25, 0.5), (0.5, 0.75),
  // (0.75, 1), each adding velocity * 0.25.
  const float dt = 1.0f / static_cast<float>(numSteps);
  for (int k = 0; k < numSteps; ++k) {
    const float s = static_cast<float>(k) * dt;
    const float t = static_cast<float>(k + 1) * dt;
    const std::vector<float> velocity = runFlowDecoderStep(flat, x, s, t, model);
    for (int i = 0; i < kLatent; ++i) x[static_cast<std::size_t>(i)] += velocity[static_cast<std::size_t>(i)] * dt;
  }
  return x;
}

// NaN latents mark the first flow-LM step of a chunk, before any latent exists.
MLMultiArray PocketTtsSynthesizer::createNaNSequence() {
  MLMultiArray array({1, 1, PocketTtsConstants::latentDim}, MLMultiArrayDataType::float32);
  std::fill_n(array.data<float>(), PocketTtsConstants::latentDim, std::numeric_limits<float>::quiet_NaN());
  return array;
}

MLMultiArray PocketTtsSynthesizer::createSequenceFromLatent(std::span<const float> latent) {
  return floatArray({1, 1, PocketTtsConstants::latentDim}, latent.first(PocketTtsConstants::latentDim));
}

// Takes the first latentDim values of the constant as a one-dimensional float32 array.
MLMultiArray PocketTtsSynthesizer::createBosEmbedding(std::span<const float> bos) {
  return floatArray({PocketTtsConstants::latentDim}, bos.first(PocketTtsConstants::latentDim));
}

PocketTtsSynthesizer::Stream PocketTtsSynthesizer::synthesizeStreaming(const std::string& text,
                                                                       const std::string& voice, float temperature,
                                                                       std::optional<std::uint64_t> seed,
                                                                       int maxTokensPerChunk,
                                                                       PocketTtsLanguage language) {
  PocketTtsModelStore& store = requireStore();
  const PocketTtsVoiceData voiceData = store.voiceData(voice);
  return synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
}

PocketTtsSynthesizer::Stream PocketTtsSynthesizer::synthesizeStreaming(
    const std::string& text, const PocketTtsVoiceData& voiceData, float temperature, std::optional<std::uint64_t> seed,
    int maxTokensPerChunk, PocketTtsLanguage language) {
  // Everything the worker needs is read from the store here, on the caller's thread where the
  // binding exists.
  PocketTtsModelStore& store = requireStore();
  checkTemperature(temperature);
  logger().info("PocketTTS streaming synthesis with custom voice: '" + text + "'");
  auto generator = std::make_shared<Generator>();
  generator->constants = store.constants();
  generator->chunks = PocketTtsTextProcessing::chunkTextWithMetadata(text, generator->constants->tokenizer,
                                                                     maxTokensPerChunk, language);
  generator->condModel = store.condStep();
  generator->stepModel = store.flowlmStep();
  generator->flowModel = store.flowDecoder();
  generator->mimiModel = store.mimiDecoder();
  generator->condLayerKeys = store.condStepLayerKeys();
  generator->flowlmLayerKeys = store.flowLMStepLayerKeys();
  generator->mimiKeys = store.mimiDecoderKeys();
  const fs::path root = store.repoDir();
  generator->mimiState = loadMimiInitialState(root, generator->mimiKeys);
  generator->bosEmb = createBosEmbedding(generator->constants->bosEmbedding);
  // Without a seed a fresh one is drawn, so output differs between calls.
  generator->rng = SeededRNG(seed ? *seed : freshSeed());
  generator->voiceData = voiceData;
  generator->temperature = temperature;
  generator->language = language;

  // Shared with the worker lambda, so it outlives whichever of the worker and the Stream ends
  // first.
  auto channel = std::make_shared<platform::concurrency::Channel<AudioFrame>>();
  std::jthread worker([generator, channel](const std::stop_token& stop) {
    // Errors from generation end the channel with the exception instead of escaping the thread.
    try {
      generator->generate(stop, *channel);
    } catch (...) {
      channel->finish(std::current_exception());
    }
  });
  // Ending the stream (the reader cancelling, or the end of generation) asks the worker
  // to stop; it is joined by the stream, never from here.
  channel->onTermination([stop = worker.get_stop_source()]() mutable { stop.request_stop(); });
  // The Stream owns both the channel and the jthread, so destroying it cancels the channel and
  // then joins the worker.
  return Stream(std::move(channel), std::move(worker));
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const std::string& text,
                                                                       const std::string& voice, float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss,
                                                                       int maxTokensPerChunk,
                                                                       PocketTtsLanguage language) {
  PocketTtsModelStore& store = requireStore();
  const PocketTtsVoiceData voiceData = store.voiceData(voice);
  return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(
    const std::string& text, const PocketTtsVoiceData& voiceData, float temperature, std::optional<std::uint64_t> seed,
    bool deEss, int maxTokensPerChunk, PocketTtsLanguage language) {
  // Checked before logging so an unbound call fails at once; synthesizeStreaming checks again.
  requireStore();
  logger().info("PocketTTS synthesizing with custom voice: '" + text + "'");
  const auto start = std::chrono::steady_clock::now();
  SynthesisResult result;
  Stream stream = synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
  // Appends each frame's samples in order; frameCount counts frames, before any post-processing.
  while (auto frame = stream.next()) {
    result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
    ++result.frameCount;
  }
  logger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                twoDecimals(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) + "s");
  // De-essing runs once over the whole buffer at 24000 Hz, before the samples are wrapped as WAV.
  if (deEss) AudioPostProcessor::applyTtsPostProcessing(result.samples, 24000.0f, -3.0f, false);
  result.audio = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate);
  logger().info("Audio duration: " +
                twoDecimals(static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate) + "s");
  return result;
}

// Conditions the voice once, here on the caller's thread; the session clones that cache per chunk
// instead of rerunning the prompt.
std::unique_ptr<PocketTtsSession> PocketTtsSynthesizer::makeSession(const PocketTtsVoiceData& voiceData,
                                                                    float temperature,
                                                                    std::optional<std::uint64_t> seed,
                                                                    PocketTtsLanguage language) {
  PocketTtsModelStore& store = requireStore();
  checkTemperature(temperature);
  PocketTtsSession::Parts parts;
  parts.constants = store.constants();
  parts.condModel = store.condStep();
  parts.stepModel = store.flowlmStep();
  parts.flowModel = store.flowDecoder();
  parts.mimiModel = store.mimiDecoder();
  parts.condLayerKeys = store.condStepLayerKeys();
  parts.flowlmLayerKeys = store.flowLMStepLayerKeys();
  parts.mimiKeys = store.mimiDecoderKeys();
  const fs::path root = store.repoDir();
  parts.mimiState = loadMimiInitialState(root, parts.mimiKeys);
  // Copies the first latentDim values; State turns them into the bos embedding array.
  parts.bosEmb.assign(parts.constants->bosEmbedding.begin(),
                      parts.constants->bosEmbedding.begin() + PocketTtsConstants::latentDim);
  parts.seed = seed ? *seed : freshSeed();
  // The voice alone: a prefill without text.
  parts.voiceKVSnapshot =
      prefillKVCache(voiceData, {}, parts.constants->bosBeforeVoice, *parts.condModel, parts.condLayerKeys);
  const float position =
      parts.voiceKVSnapshot.positions.empty() ? 0.0f : readFloatArray(parts.voiceKVSnapshot.positions[0], 1)[0];
  logger().info("Session voice prefill at position " + std::to_string(static_cast<long long>(position)));
  parts.temperature = temperature;
  parts.language = language;
  // The session's thread starts only here, after the voice prefill has succeeded, so a failing
  // voice leaves no thread behind.
  return std::make_unique<PocketTtsSession>(std::move(parts));
}

}  // namespace VoxLattice
