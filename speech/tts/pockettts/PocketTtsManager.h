#pragma once
// The public entry of the PocketTTS voice: one manager for one language and precision.
// initialize() fetches the language pack when it is missing and loads the models; then
// the manager gives WAV bytes, a detailed result, a WAV file, a stream of 1920-sample
// frames or an incremental session. It also clones voices from short recordings.
//
//   PocketTtsManager manager("alba", PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16);
//   manager.initialize();
//   std::vector<std::uint8_t> wav = manager.synthesize("Hello there.");
//
// Safe to call from several threads; syntheses may run at the same time. cleanup() only
// marks the manager uninitialised: the loaded models, voices and encoder stay.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/foundation/AppLogger.h"
#include "speech/foundation/PocketTtsPrecision.h"
#include "speech/tts/pockettts/PocketTtsConstants.h"
#include "speech/tts/pockettts/PocketTtsLanguage.h"
#include "speech/tts/pockettts/PocketTtsModelStore.h"
#include "speech/tts/pockettts/PocketTtsSession.h"
#include "speech/tts/pockettts/PocketTtsSynthesizer.h"

namespace VoxLattice {

class PocketTtsManager {
 public:
  PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                   PocketTtsPrecision precision);

  bool isAvailable() const { return isInitialized_.load(); }
  // Throws the store's errors; the manager stays as it was.
  void initialize();

  // The synthesis operations throw PocketTTSError::modelNotFound ("PocketTTS model not
  // initialized") before initialize() and after cleanup(), and the synthesizer's errors.
  // Without a voice the default voice is used.
  std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                       float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                       int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
  std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                       float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                       int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
  PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(
      const std::string& text, const std::optional<std::string>& voice = std::nullopt,
      float temperature = PocketTtsConstants::temperature, bool deEss = true,
      int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
  PocketTtsSynthesizer::Stream synthesizeStreaming(const std::string& text,
                                                   const std::optional<std::string>& voice = std::nullopt,
                                                   float temperature = PocketTtsConstants::temperature,
                                                   int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
  PocketTtsSynthesizer::Stream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                   float temperature = PocketTtsConstants::temperature,
                                                   int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
  std::unique_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                float temperature = PocketTtsConstants::temperature,
                                                std::optional<std::uint64_t> seed = std::nullopt);
  std::unique_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                float temperature = PocketTtsConstants::temperature,
                                                std::optional<std::uint64_t> seed = std::nullopt);
  // Checks the manager first and refuses a folder at the path; writes the WAV to a
  // temporary file beside the target and renames it over the target, so an old file
  // stays whole until the new one is complete. Throws std::filesystem::filesystem_error.
  void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                        const std::optional<std::string>& voice = std::nullopt,
                        float temperature = PocketTtsConstants::temperature, bool deEss = true,
                        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

  void setDefaultVoice(std::string voice);
  void cleanup();

  bool isVoiceCloningAvailable() const;
  // Load the Mimi encoder (fetching it when missing) first; initialize() is not needed.
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(std::span<const float> samples);
  void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
  PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& file);
  PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file) const;

  PocketTtsLanguage language() const { return language_; }

 private:
  // Throws when not initialised; otherwise the voice to use.
  std::string prologue(const std::optional<std::string>& voice) const;
  void requireInitialized() const;

  const AppLogger logger_;
  const PocketTtsLanguage language_;
  const std::unique_ptr<PocketTtsModelStore> modelStore_;
  mutable std::mutex mutex_;
  std::string defaultVoice_;
  std::atomic<bool> isInitialized_{false};
};

}  // namespace VoxLattice
