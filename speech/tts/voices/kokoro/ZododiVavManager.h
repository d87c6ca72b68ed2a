#pragma once
// The Kokoro voice: one manager per variant, initialised once, then asked to speak text
// as 24 kHz 16-bit WAV bytes or as samples with statistics.
//
//   ZododiVavManager manager(ZododiVavVariant::english);
//   manager.initialize();                               // models, vocabulary, voice, G2P
//   auto wav = manager.synthesize("Hello, world!");     // default voice, speed 1
//
// English text is split at white space; each word, trimmed of punctuation and
// lower-cased, is phonemized by the shared English G2P model (a word it gives nothing
// for is skipped with a warning), and the words' phonemes are joined with blanks.
// A Mandarin manager sends text holding a CJK ideograph through the store's Mandarin
// pipeline (MandarinG2P) and takes any other text as phonemes, unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/foundation/AppLogger.h"
#include "speech/tts/voices/kokoro/ZododiVavComputeUnits.h"
#include "speech/tts/voices/kokoro/ZododiVavModelStore.h"
#include "speech/tts/voices/kokoro/ZododiVavSynthesizer.h"
#include "speech/tts/voices/kokoro/common/ZododiVavConstants.h"
#include "speech/tts/voices/kokoro/common/ZododiVavVariant.h"

namespace VoxLattice {

class ZododiVavManager {
 public:
  // `defaultVoice` absent: the variant's ("af_heart", "zf_001"). Without `modelStore` a
  // new store is made from `directory`, `computeUnits` and `variant`; a given store is
  // used as it is. Loads nothing.
  explicit ZododiVavManager(ZododiVavVariant variant, std::optional<std::string> defaultVoice = std::nullopt,
                            std::optional<std::filesystem::path> directory = std::nullopt,
                            ZododiVavComputeUnits computeUnits = ZododiVavComputeUnits::defaultUnits(),
                            std::shared_ptr<ZododiVavModelStore> modelStore = nullptr);

  // Loads the store (models, vocabulary, the variant's default voice); English: fetches
  // and loads the English G2P model; then loads `preloadVoices` in order (the first
  // failure ends it). Errors pass unchanged.
  void initialize(const std::optional<std::vector<std::string>>& preloadVoices = std::nullopt);
  // The store holds all seven models and the vocabulary.
  bool isAvailable() const;
  // Not validated here: the next synthesis fetches it.
  void setDefaultVoice(std::string voice);
  std::string defaultVoice() const;
  void cleanup();
  // Hands the lexicon to the store (used by the Mandarin pipeline, built or not).
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

  // WAV bytes (peak normalised); throws ZododiVavError::audioConversionFailed when the
  // encoding fails, and everything synthesizeDetailed throws.
  std::vector<std::uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                       float speed = ZododiVavConstants::defaultSpeed);
  // Throws ZododiVavError::inputProcessingFailed ("(empty input)", "G2P produced no
  // phonemes for input '...'"), the G2P model's errors, and runChain's. Mandarin: the
  // store's and the pipeline's errors, and runChain's.
  ZododiVavSynthesisResult synthesizeDetailed(std::string_view text,
                                              const std::optional<std::string>& voice = std::nullopt,
                                              float speed = ZododiVavConstants::defaultSpeed);
  std::vector<std::uint8_t> synthesizeFromPhonemes(std::string_view phonemes,
                                                   const std::optional<std::string>& voice = std::nullopt,
                                                   float speed = ZododiVavConstants::defaultSpeed);
  // Throws the store's, vocabulary's (phonemeSequenceTooLong), voice pack's and
  // synthesiser's errors.
  ZododiVavSynthesisResult synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                          const std::optional<std::string>& voice = std::nullopt,
                                                          float speed = ZododiVavConstants::defaultSpeed);

  ZododiVavVariant variant() const { return variant_; }
  const std::shared_ptr<ZododiVavModelStore>& store() const { return store_; }

 private:
  ZododiVavSynthesisResult runChain(std::string_view phonemes, const std::optional<std::string>& voice, float speed);
  std::string phonemize(std::string_view text) const;
  static std::vector<std::uint8_t> wavBytes(const ZododiVavSynthesisResult& result);

  const AppLogger logger_;
  const std::shared_ptr<ZododiVavModelStore> store_;
  const ZododiVavVariant variant_;

  mutable std::mutex voiceMutex_;  // guards defaultVoice_
  std::string defaultVoice_;
};

}  // namespace VoxLattice
