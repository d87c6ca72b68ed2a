#include "speech/tts/pockettts/PocketTtsSynthesizer.h"

#include <cstring>
#include <fstream>
#include <set>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArrayDataType.h"
#include "speech/foundation/AppLogger.h"
#include "speech/tts/pockettts/PocketTTSError.h"
#include "speech/tts/pockettts/PocketTtsConstants.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

const std::vector<std::int64_t> kCacheShape{2, 1, PocketTtsConstants::kvCacheMaxLen, 16, 64};
constexpr std::size_t kCacheBlock = static_cast<std::size_t>(PocketTtsConstants::kvCacheMaxLen) * 1024;

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsSynthesizer");
  return instance;
}

// The first `count` values of the array as float32, whatever its element type.
void copyAsFloats(const MLMultiArray& source, std::size_t count, float* out) {
  if (count > static_cast<std::size_t>(source.count())) {
    throw PocketTTSError::processingFailed("array " + source.description() + " holds fewer than " +
                                           std::to_string(count) + " values");
  }
  const MLMultiArray array = source.isContiguous() ? source : source.contiguousCopy();
  switch (array.dataType()) {
    case MLMultiArrayDataType::float32:
      std::memcpy(out, array.data<float>(), count * sizeof(float));
      return;
    case MLMultiArrayDataType::float16:
      platform::ml::convertFloat16ToFloat(std::span<const std::uint16_t>(array.data<std::uint16_t>(), count),
                                          std::span<float>(out, count));
      return;
    case MLMultiArrayDataType::float64:
    case MLMultiArrayDataType::int32:
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
      return;
  }
  throw PocketTTSError::processingFailed("unsupported element type of " + array.description());
}

MLMultiArray floatArray(std::vector<std::int64_t> shape, std::span<const float> values) {
  MLMultiArray array(std::move(shape), MLMultiArrayDataType::float32);
  std::memcpy(array.data<float>(), values.data(), values.size() * sizeof(float));
  return array;
}

MLMultiArray scalar(float value) { return floatArray({1, 1}, std::span<const float>(&value, 1)); }

std::optional<MLMultiArray> arrayOutput(const MLDictionaryFeatureProvider& out, const std::string& name) {
  const auto value = out.featureValue(name);
  return value ? value->multiArrayValue() : std::nullopt;
}

void addLayerInputs(std::map<std::string, MLFeatureValue>& inputs, const PocketTtsSynthesizer::KVCacheState& state,
                    std::size_t layers) {
  for (std::size_t i = 0; i < layers; ++i) {
    inputs.emplace("cache" + std::to_string(i), MLFeatureValue(state.caches.at(i)));
    inputs.emplace("position" + std::to_string(i), MLFeatureValue(state.positions.at(i)));
  }
}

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

MLMultiArray PocketTtsSynthesizer::reshapeToFlat(const MLMultiArray& source, int dim) {
  MLMultiArray flat({1, dim}, MLMultiArrayDataType::float32);
  copyAsFloats(source, static_cast<std::size_t>(dim), flat.data<float>());
  return flat;
}

MLMultiArray PocketTtsSynthesizer::createConditioningToken(std::span<const float> floats, std::size_t offset, int dim) {
  const auto count = static_cast<std::size_t>(dim);
  if (offset > floats.size() || floats.size() - offset < count) {
    throw PocketTTSError::processingFailed("conditioning token " + std::to_string(offset) + "+" + std::to_string(dim) +
                                           " lies outside " + std::to_string(floats.size()) + " values");
  }
  return floatArray({1, 1, dim}, floats.subspan(offset, count));
}

std::vector<float> PocketTtsSynthesizer::readFloatArray(const MLMultiArray& array, std::size_t count) {
  std::vector<float> values(count);
  if (count > 0) copyAsFloats(array, count, values.data());
  return values;
}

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
  if (snapshot.layers.size() != static_cast<std::size_t>(layers)) {
    throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                           " != model layer count " + std::to_string(layers));
  }
  if (snapshot.cacheSeqLen > PocketTtsConstants::kvCacheMaxLen) {
    throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(snapshot.cacheSeqLen) +
                                           " exceeds model capacity " +
                                           std::to_string(PocketTtsConstants::kvCacheMaxLen));
  }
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
    state.positions.push_back(floatArray({1}, std::span<const float>(&offset, 1)));
  }
  return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state) {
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
  replaceLayers(out, state, layerKeys, "cond_step");
}

PocketTtsSynthesizer::FlowLMStepResult PocketTtsSynthesizer::runFlowLMStep(const MLMultiArray& sequence,
                                                                           const MLMultiArray& bosEmb,
                                                                           KVCacheState& state,
                                                                           const platform::ml::MLModel& model,
                                                                           const PocketTtsLayerKeys& layerKeys) {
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
  if (voiceData.cacheSnapshot) {
    state = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers);
  } else {
    state = emptyKVCacheState(layers);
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
      if (voiceData.audioPrompt.size() < frames * kDim) {
        throw PocketTTSError::processingFailed("voice prompt has " + std::to_string(voiceData.audioPrompt.size()) +
                                               " floats, expected " + std::to_string(frames * kDim));
      }
      runCondStep(createConditioningToken(*bosBeforeVoice, 0, kDim), state, model, layerKeys);
      for (std::size_t i = 0; i < frames; ++i) {
        runCondStep(createConditioningToken(voiceData.audioPrompt, i * kDim, kDim), state, model, layerKeys);
      }
    }
  }
  for (const std::vector<float>& row : textEmbeddings) {
    runCondStep(createConditioningToken(row, 0, kDim), state, model, layerKeys);
  }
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
  std::vector<float> samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame);
  for (const auto& [input, output] : mimiKeys.stateMapping) {
    auto next = arrayOutput(out, output);
    if (!next) throw PocketTTSError::processingFailed("Missing Mimi state output: " + output + " (for " + input + ")");
    state.tensors.insert_or_assign(input, std::move(*next));
  }
  return samples;
}

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const fs::path& languageRoot,
                                                                           const PocketTtsMimiKeys& mimiKeys) {
  const fs::path folder = languageRoot / "constants_bin" / "mimi_init_state";
  MimiState state;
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

}  // namespace VoxLattice
