#pragma once
// The StyleTTS2 voice: a zero-shot voice that speaks English text in the style of a short
// reference recording. `initialize` prepares the models, the pronunciation lexicon, the
// grapheme-to-phoneme model, the mel extractor and the synthesiser once; the synthesis
// calls return mono 32-bit samples at 24 kHz.
//
//   StyleTTS2Manager manager(std::nullopt, platform::ml::MLComputeUnits::all);
//   manager.initialize();
//   auto samples = manager.synthesize("Hello there.", "reference.wav");
//   auto [mel, frames] = manager.referenceMel("reference.wav");   // reuse a reference
//   manager.cleanup();

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/foundation/AppLogger.h"
#include "speech/tts/voices/styletts2/StyleTTS2Constants.h"
#include "speech/tts/voices/styletts2/StyleTTS2MelExtractor.h"
#include "speech/tts/voices/styletts2/StyleTTS2ModelStore.h"
#include "speech/tts/voices/styletts2/StyleTTS2Phonemizer.h"
#include "speech/tts/voices/styletts2/StyleTTS2Synthesizer.h"

namespace VoxLattice {

class StyleTTS2Manager {
 public:
  // directory: the cache root of the models; absent means <home>/.cache/voxlattice/Models.
  // The lexicon and the grapheme-to-phoneme files always live under that default root.
  StyleTTS2Manager(std::optional<std::filesystem::path> directory, platform::ml::MLComputeUnits computeUnits);

  // A manager made and initialised; the initialisation's error is passed on.
  static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                             platform::ml::MLComputeUnits computeUnits);

  bool isAvailable() const;

  // Does nothing when ready. Otherwise loads the models (downloading them when missing),
  // fetches the grapheme-to-phoneme files and the lexicon, loads the shared
  // grapheme-to-phoneme model and the lexicon (a lexicon that fails to load leaves a
  // model-only phonemizer, with a warning), and builds the mel extractor and the
  // synthesiser. Throws StyleTTS2Error (downloadFailed, modelFileNotFound,
  // corruptedModel) or the grapheme-to-phoneme model's error; the manager then stays not
  // ready.
  void initialize();

  // English text, phonemized with the pad id first.
  std::vector<float> synthesize(std::string_view text, const std::filesystem::path& referenceAudioURL,
                                float alpha = StyleTTS2Constants::defaultAlpha,
                                float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0) const;
  // An IPA phoneme string, encoded with the pad id first.
  std::vector<float> synthesizeIPA(std::string_view ipa, const std::filesystem::path& referenceAudioURL,
                                   float alpha = StyleTTS2Constants::defaultAlpha,
                                   float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0) const;
  // Token ids as given (no pad added).
  std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, const std::filesystem::path& referenceAudioURL,
                                float alpha = StyleTTS2Constants::defaultAlpha,
                                float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0) const;
  // Token ids with a reference mel (band-major, 80 bands) computed before.
  std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                int referenceMelFrames, float alpha = StyleTTS2Constants::defaultAlpha,
                                float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0) const;

  // The reference mel of an audio file (decoded, mono, 24 kHz). Throws notInitialized or
  // unsupportedReferenceAudio.
  StyleTTS2MelExtractor::Result referenceMel(const std::filesystem::path& referenceAudioURL) const;

  // Unloads the models and forgets everything initialize built.
  void cleanup();

 private:
  struct Parts {
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
  };
  Parts parts() const;
  std::vector<float> synthesizeWithReference(const Parts& parts, std::span<const std::int32_t> ids,
                                             const std::filesystem::path& referenceAudioURL, float alpha, float beta,
                                             std::uint64_t noiseSeed) const;

  const AppLogger logger_{"StyleTTS2Manager"};
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::MLComputeUnits computeUnits_;

  // Held across initialize and cleanup; the synthesis calls only copy the parts under it.
  mutable std::mutex mutex_;
  std::shared_ptr<StyleTTS2ModelStore> store_;
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
  std::shared_ptr<const StyleTTS2MelExtractor> melExtractor_;
  std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace VoxLattice
