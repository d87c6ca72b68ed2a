#pragma once
// Everything the PocketTTS voice loads for one language pack: the four step models, the
// constants, the discovered output keys, a cache of voices and, on request, the Mimi
// encoder for voice cloning. Models are loaded with CPU and GPU compute units, once.
//
//   PocketTtsModelStore store(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16);
//   store.loadIfNeeded();
//   auto cond = store.condStep();
//   auto alba = store.voiceData("alba");
//
// Loading is all or nothing: the models, keys and constants are kept only when every
// one of them loaded. Operations run one at a time (an internal lock); the models are
// shared and may run predictions on any thread.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/ml/MLModel.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/PocketTtsPrecision.h"
#include "speech/tts/pockettts/PocketTtsConstantsBundle.h"
#include "speech/tts/pockettts/PocketTtsLanguage.h"
#include "speech/tts/pockettts/PocketTtsLayerKeys.h"
#include "speech/tts/pockettts/PocketTtsMimiKeys.h"
#include "speech/tts/pockettts/PocketTtsVoiceData.h"

namespace VoxLattice {

class PocketTtsModelStore {
 public:
  using Model = std::shared_ptr<const platform::ml::MLModel>;

  PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                      PocketTtsPrecision precision);

  // Downloads (when missing) and loads the language pack unless it is loaded. Throws
  // the downloader's, the runtime's, the key discovery's and the constants loader's
  // errors; after a failure nothing of this call's models, keys or constants is kept.
  void loadIfNeeded();

  // Throw PocketTTSError::modelNotFound when not loaded.
  Model condStep() const;
  Model flowlmStep() const;
  Model flowDecoder() const;
  Model mimiDecoder() const;
  std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
  PocketTtsLayerKeys condStepLayerKeys() const;
  PocketTtsLayerKeys flowLMStepLayerKeys() const;
  PocketTtsMimiKeys mimiDecoderKeys() const;
  std::filesystem::path repoDir() const;

  // From the cache, else fetched (when missing) and loaded once per name. Throws
  // PocketTTSError::modelNotFound before the pack folder is known.
  PocketTtsVoiceData voiceData(const std::string& voice);

  void loadMimiEncoderIfNeeded();
  Model mimiEncoder() const;
  // Whether the encoder's folder is beside the language packs; false before loading.
  bool isMimiEncoderAvailable() const;
  // Need a loaded encoder (PocketTTSError::modelNotFound otherwise).
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
  PocketTtsVoiceData cloneVoice(std::span<const float> samples) const;

  PocketTtsLanguage language() const { return language_; }
  PocketTtsPrecision precision() const { return precision_; }

 private:
  struct Loaded {
    Model cond, flowlm, flowDecoder, mimiDecoder;
    PocketTtsLayerKeys condKeys, flowlmKeys;
    PocketTtsMimiKeys mimiKeys;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
  };

  const Loaded& loaded(const char* missing) const;

  const AppLogger logger_;
  const PocketTtsLanguage language_;
  const std::optional<std::filesystem::path> directory_;
  const PocketTtsPrecision precision_;

  mutable std::recursive_mutex mutex_;
  std::optional<Loaded> loaded_;
  std::optional<std::filesystem::path> languageRootDirectory_;
  std::map<std::string, PocketTtsVoiceData> voiceCache_;
  Model mimiEncoderModel_;
};

}  // namespace VoxLattice
