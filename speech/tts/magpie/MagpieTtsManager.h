#pragma once
// The Magpie voice: a multilingual voice that speaks text in eight languages as 22 050 Hz
// mono samples. `initialize` fetches what is missing, loads the models, builds the
// tokenizer and the synthesiser and warms them up (a failed warm-up only warns).
//
//   auto manager = MagpieTtsManager::downloadAndCreate({MagpieLanguage::english}, std::nullopt,
//                                                      MLComputeUnits::all, MagpieNanocodecPrecision::fp16);
//   auto result = manager->synthesize("Hello.", MagpieSpeaker::john, MagpieLanguage::english);
//   manager->cleanup();
//
// Calls may come from any thread. The lock guards only the manager's fields: syntheses run
// outside it and keep their models alive, so cleanup() never frees a model in use.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/foundation/AppLogger.h"
#include "speech/tts/magpie/MagpieLanguage.h"
#include "speech/tts/magpie/MagpieModelStore.h"
#include "speech/tts/magpie/MagpieNanocodecPrecision.h"
#include "speech/tts/magpie/MagpiePhonemeTokens.h"
#include "speech/tts/magpie/MagpieSpeaker.h"
#include "speech/tts/magpie/MagpieSynthesisOptions.h"
#include "speech/tts/magpie/MagpieSynthesisResult.h"
#include "speech/tts/magpie/MagpieSynthesizer.h"
#include "speech/tts/magpie/MagpieTokenizer.h"

namespace VoxLattice {

class MagpieTtsManager {
 public:
  // directory: the parent of the "magpie-tts" folder; absent means ~/.cache/voxlattice/Models.
  MagpieTtsManager(std::optional<std::filesystem::path> directory, platform::ml::MLComputeUnits computeUnits,
                   std::vector<MagpieLanguage> preferredLanguages, MagpieNanocodecPrecision nanocodecPrecision);

  // A manager made and initialised; the initialisation's error is passed on.
  static std::unique_ptr<MagpieTtsManager> downloadAndCreate(
      std::vector<MagpieLanguage> languages, std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
      platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
      MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp16);

  bool isAvailable() const;

  // Does nothing when ready. Throws the downloader's and the store's errors (the manager
  // then keeps what it had), or MagpieError::notInitialized when the loaded store lacks
  // its constants or folder. A failed warm-up is logged and the manager is ready.
  void initialize();

  // Fetches the language's missing tokenizer files. Throws MagpieError::notInitialized
  // without a store, or the downloader's error.
  void prepareLanguage(MagpieLanguage language);

  // Throw MagpieError::notInitialized when not ready, else the synthesiser's errors.
  MagpieSynthesisResult synthesize(std::string_view text, MagpieSpeaker speaker, MagpieLanguage language,
                                   const MagpieSynthesisOptions& options = MagpieSynthesisOptions::defaults()) const;
  MagpieSynthesisResult synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                   const MagpieSynthesisOptions& options = MagpieSynthesisOptions::defaults()) const;
  void warmup() const;

  // Unloads the models and forgets the store, tokenizer and synthesiser.
  void cleanup();

 private:
  std::shared_ptr<MagpieSynthesizer> readySynthesizer() const;

  const AppLogger logger_{"MagpieTtsManager"};
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::MLComputeUnits computeUnits_;
  const std::vector<MagpieLanguage> preferredLanguages_;
  const MagpieNanocodecPrecision nanocodecPrecision_;

  std::mutex initMutex_;  // one initialisation at a time; a second one finds the manager ready
  mutable std::mutex mutex_;
  std::shared_ptr<MagpieModelStore> store_;
  std::shared_ptr<MagpieTokenizer> tokenizer_;
  std::shared_ptr<MagpieSynthesizer> synthesizer_;
};

}  // namespace VoxLattice
