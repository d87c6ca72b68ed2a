#pragma once
// The model steps of PocketTTS generation: the transformer's key-value cache state and
// the streaming Mimi decoder's state, one operation per model call (cond_step,
// flowlm_step, flow_decoder, mimi_decoder), the prefill that conditions a fresh cache on
// a voice and on text, and the Mimi decoder's initial state.
//
//   auto state = PocketTtsSynthesizer::prefillKVCache(voice, rows, bundle.bosBeforeVoice, *cond, condKeys);
//   auto step = PocketTtsSynthesizer::runFlowLMStep(sequence, bos, state, *flowlm, flowKeys);
//
// Failures of the steps themselves are PocketTTSError::processingFailed; the runtime's
// MLError and file errors pass through. States belong to one caller at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/tts/pockettts/PocketTtsLayerKeys.h"
#include "speech/tts/pockettts/PocketTtsMimiKeys.h"
#include "speech/tts/pockettts/PocketTtsVoiceData.h"

namespace VoxLattice {

class PocketTtsSynthesizer {
 public:
  PocketTtsSynthesizer() = delete;

  // Per layer a cache [2, 1, 512, 16, 64] and a position [1] (the positions filled).
  // Copying the record shares the arrays; cloneKVCacheState copies them.
  struct KVCacheState {
    std::vector<platform::ml::MLMultiArray> caches;
    std::vector<platform::ml::MLMultiArray> positions;
  };

  // The Mimi decoder's state inputs by name.
  struct MimiState {
    std::map<std::string, platform::ml::MLMultiArray> tensors;
  };

  struct FlowLMStepResult {
    platform::ml::MLMultiArray transformerOut;
    float eosLogit = 0.0f;
  };

  // A new [1, dim] float32 array of the source's first dim values, converted from its
  // element type. Throws processingFailed for a source of fewer values.
  static platform::ml::MLMultiArray reshapeToFlat(const platform::ml::MLMultiArray& source, int dim);
  // A new [1, 1, dim] float32 array of floats[offset, offset + dim).
  static platform::ml::MLMultiArray createConditioningToken(std::span<const float> floats, std::size_t offset, int dim);
  // The first `count` values as float32, converted from the array's element type.
  // Throws processingFailed for an array of fewer values.
  static std::vector<float> readFloatArray(const platform::ml::MLMultiArray& array, std::size_t count);

  static KVCacheState emptyKVCacheState(int layers);
  static KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);
  static KVCacheState cloneKVCacheState(const KVCacheState& state);

  static void runCondStep(const platform::ml::MLMultiArray& conditioning, KVCacheState& state,
                          const platform::ml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
  static FlowLMStepResult runFlowLMStep(const platform::ml::MLMultiArray& sequence,
                                        const platform::ml::MLMultiArray& bosEmb, KVCacheState& state,
                                        const platform::ml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
  static std::vector<float> runFlowDecoderStep(const platform::ml::MLMultiArray& transformerOut,
                                               std::span<const float> latent, float s, float t,
                                               const platform::ml::MLModel& model);
  // A snapshot voice starts from its snapshot; a cloned voice from bos_before_voice and
  // its prompt frames (refused when the prompt holds fewer than promptLength frames).
  // Then one cond step per text embedding row of 1024 values.
  static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                     const std::vector<std::vector<float>>& textEmbeddings,
                                     const std::optional<std::vector<float>>& bosBeforeVoice,
                                     const platform::ml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
  // One frame of 1920 samples; the state advances.
  static std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state,
                                           const platform::ml::MLModel& model, const PocketTtsMimiKeys& mimiKeys);
  // <pack>/constants_bin/mimi_init_state/<name>.bin for every state shape; zeros for
  // a missing file or one of another size.
  static MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys);
};

}  // namespace VoxLattice
