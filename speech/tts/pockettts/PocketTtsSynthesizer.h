#pragma once
// PocketTTS generation. Text chunks become token ids and embedding rows that condition a
// fresh key-value cache on the voice; then, frame by frame, the flow language model
// proposes a hidden state and an end-of-speech logit, the flow decoder turns noise into a
// latent and the streaming Mimi decoder turns the latent into 1920 samples (80 ms).
//
//   auto result = PocketTtsSynthesizer::withModelStore(store, [&] {
//     return PocketTtsSynthesizer::synthesize("Hello.", "alba", 0.7f, 42, false, 50, PocketTtsLanguage::english);
//   });
//
// The entry operations find their model store in a per-thread binding made by
// withModelStore; a stream's generation thread gets what it needs at set-up.
//
// Below them, the model steps: the transformer's key-value cache state and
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
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/Channel.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/tts/pockettts/PocketTtsConstantsBundle.h"
#include "speech/tts/pockettts/PocketTtsLanguage.h"
#include "speech/tts/pockettts/PocketTtsLayerKeys.h"
#include "speech/tts/pockettts/PocketTtsMimiKeys.h"
#include "speech/tts/pockettts/PocketTtsVoiceData.h"
#include "speech/tts/pockettts/SeededRNG.h"

namespace VoxLattice {

class PocketTtsModelStore;
class PocketTtsSession;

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

  struct AudioFrame {
    std::vector<float> samples;  // 1920 samples at 24 kHz
    int frameIndex = 0;          // step within its chunk; 0 at every chunk's start
    int chunkIndex = 0;
    int chunkCount = 0;
    std::optional<int> utteranceIndex;  // set by sessions only
  };

  struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // WAV bytes (peak-normalised 16-bit PCM)
    std::vector<float> samples;       // 24 kHz, post-processed when asked, not normalised
    int frameCount = 0;
    std::optional<int> eosStep;  // always empty here
  };

  // The frames of one streaming synthesis, read with next() (which rethrows the error
  // the generation ended with). Destroying it, or cancel(), stops the generation at
  // the next step and waits for its thread.
  class Stream {
   public:
    Stream(std::shared_ptr<platform::concurrency::Channel<AudioFrame>> channel, std::jthread worker);
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept = default;
    ~Stream();

    std::optional<AudioFrame> next() { return channel_->next(); }
    void cancel();

   private:
    std::shared_ptr<platform::concurrency::Channel<AudioFrame>> channel_;
    std::jthread worker_;
  };

  // Binds `store` for the calling thread while `operation` runs (the previous binding
  // is restored afterwards, also when it throws) and returns its result.
  template <typename Operation>
  static auto withModelStore(PocketTtsModelStore& store, Operation&& operation) {
    const Binding binding(&store);
    return operation();
  }
  // The store bound on this thread; none by default.
  static PocketTtsModelStore* boundModelStore();

  // Throw PocketTTSError::processingFailed without a bound store or for a negative or
  // NaN temperature, and the store's errors for missing models, keys, constants or voice.
  static SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                                    std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                    PocketTtsLanguage language);
  static SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                    std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                    PocketTtsLanguage language);
  static Stream synthesizeStreaming(const std::string& text, const std::string& voice, float temperature,
                                    std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                    PocketTtsLanguage language);
  static Stream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                    std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                    PocketTtsLanguage language);

  // A started session for the voice (its prompt conditioned now, once). Throws as
  // synthesizeStreaming does and the voice prefill's errors.
  static std::unique_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                       std::optional<std::uint64_t> seed, PocketTtsLanguage language);

  // One row of 1024 values per id; ids outside the table are clamped (with a warning).
  static std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids,
                                                     const PocketTtsConstantsBundle& constants);
  // (words + 2) × 12.5, truncated.
  static int estimateMaxFrames(const std::string& text);
  // Gaussian noise scaled by √temperature, integrated by `numSteps` Euler steps of the
  // flow decoder; advances `rng` by 64 draws or more.
  static std::vector<float> flowDecode(const platform::ml::MLMultiArray& transformerOut, int numSteps,
                                       float temperature, const platform::ml::MLModel& model, SeededRNG& rng);
  static platform::ml::MLMultiArray createNaNSequence();
  static platform::ml::MLMultiArray createSequenceFromLatent(std::span<const float> latent);
  static platform::ml::MLMultiArray createBosEmbedding(std::span<const float> bos);
  // 8 bytes of the system's random source.
  static std::uint64_t freshSeed();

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

 private:
  class Binding {
   public:
    explicit Binding(PocketTtsModelStore* store);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    PocketTtsModelStore* previous_;
  };
};

}  // namespace VoxLattice
