#pragma once
// The Supertonic-3 voice: fetches and loads the models on initialisation, then reads text
// in one of 32 languages with a caller's voice style, chunk by chunk, joining the chunks
// with short silences.
//
//   Supertonic3Manager manager(std::nullopt, platform::ml::MLComputeUnits::all);
//   manager.initialize();
//   auto style = Supertonic3VoiceStyle::load("voice-a.json");
//   auto audio = manager.synthesize("Hello there.", "en", style);
//   audio.samples;  // mono, 44.1 kHz by default
//   manager.cleanup();

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/foundation/AppLogger.h"
#include "speech/tts/voices/supertonic/Supertonic3Constants.h"
#include "speech/tts/voices/supertonic/Supertonic3LatentSampler.h"
#include "speech/tts/voices/supertonic/Supertonic3ModelStore.h"
#include "speech/tts/voices/supertonic/Supertonic3Synthesizer.h"
#include "speech/tts/voices/supertonic/Supertonic3VoiceStyle.h"

namespace VoxLattice {

class Supertonic3Manager {
 public:
  struct Result {
    std::vector<float> samples;  // mono, at the configuration's sample rate
    float duration = 0.0f;       // seconds, what the samples last
  };

  // directory: the cache root; absent means <home>/.cache/voxlattice/Models.
  Supertonic3Manager(std::optional<std::filesystem::path> directory, platform::ml::MLComputeUnits computeUnits);

  // A manager made and initialised; the initialisation's error is passed on.
  static std::unique_ptr<Supertonic3Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                               platform::ml::MLComputeUnits computeUnits);

  bool isAvailable() const;

  // Downloads when needed and loads the models and the character table; does nothing
  // when ready. Throws the store's errors or Supertonic3Error::unicodeIndexerLoadFailed;
  // the manager then stays uninitialised.
  void initialize();

  // Chunks of at most 90 (ko, ja) or 110 characters, each cut further when the encoder
  // could not take all of it, synthesised in order and joined by silenceDuration seconds
  // of zeros. Throws notInitialized, emptyText (blank text), unsupportedLanguage, the
  // synthesiser's errors, or inferenceFailed for a silence that is not finite or longer
  // than a 32-bit sample count. No partial audio is returned.
  Result synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                    int totalSteps = Supertonic3Constants::defaultTotalSteps,
                    float speed = Supertonic3Constants::defaultSpeed,
                    float silenceDuration = Supertonic3Constants::defaultSilenceDuration,
                    const Supertonic3LatentSampler::RandomSource& rng = {}) const;

  // Releases the models; initialize() starts from the beginning afterwards.
  void cleanup();

 private:
  const AppLogger logger_{"Supertonic3Manager"};
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::MLComputeUnits computeUnits_;

  // Guards the two pointers; never held while models load or run.
  mutable std::mutex mutex_;
  std::shared_ptr<Supertonic3ModelStore> store_;
  std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

}  // namespace VoxLattice
