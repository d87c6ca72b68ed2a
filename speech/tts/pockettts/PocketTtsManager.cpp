/*
 * Routes each text-to-speech request through a PocketTtsModelStore that the manager owns for one
 * language and precision. initialize() loads the store and only then sets the atomic flag, so a
 * failed load leaves the manager unavailable. Every synthesis and session call checks that flag
 * first. Calls naming no voice take the default voice, which is read under the mutex so that
 * setDefaultVoice can run at the same time. Calls with a name resolve it by that name, and calls
 * with PocketTtsVoiceData skip naming altogether. Cloning goes straight to the store's encoder and
 * needs no initialize().
 */
#include "speech/tts/pockettts/PocketTtsManager.h"

#include <system_error>

#include "speech/tts/frontend/AssetDownloader.h"
#include "speech/tts/pockettts/PocketTTSError.h"
#include "speech/tts/pockettts/PocketTtsVoiceCloner.h"

namespace VoxLattice {

namespace fs = std::filesystem;
using Synth = PocketTtsSynthesizer;

PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision)
    : logger_("PocketTtsManager"),
      language_(language),
      modelStore_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision)),
      defaultVoice_(std::move(defaultVoice)) {}

// loadIfNeeded returns early once the models are loaded, so a second initialize(), including one
// after cleanup(), reloads nothing. If loadIfNeeded throws, the flag is never set.
void PocketTtsManager::initialize() {
  modelStore_->loadIfNeeded();
  isInitialized_ = true;
  logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::requireInitialized() const {
  if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// The flag is checked before a voice is chosen, so even an explicit voice name fails with
// modelNotFound while the manager is uninitialised. The lock is taken only to read the default,
// which setDefaultVoice may be replacing. The name is returned by value, so it stays valid after
// unlocking.
std::string PocketTtsManager::prologue(const std::optional<std::string>& voice) const {
  requireInitialized();
  if (voice) return *voice;
  const std::lock_guard lock(mutex_);
  return defaultVoice_;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
  // WAV bytes for a named voice come from the detailed result, so both calls share one synthesis
  // route and the same checks.
  return synthesizeDetailed(text, voice, temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
  // Voice data given directly needs no voice lookup, so only the flag is checked here.
  requireInitialized();
  return Synth::withModelStore(*modelStore_,
                               [&] {
                                 return Synth::synthesize(text, voiceData, temperature, std::nullopt, deEss,
                                                          maxTokensPerChunk, language_);
                               })
      .audio;
}

Synth::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                            const std::optional<std::string>& voice, float temperature,
                                                            bool deEss, int maxTokensPerChunk) {
  const std::string name = prologue(voice);
  return Synth::withModelStore(*modelStore_, [&] {
    return Synth::synthesize(text, name, temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
  });
}

Synth::Stream PocketTtsManager::synthesizeStreaming(const std::string& text, const std::optional<std::string>& voice,
                                                    float temperature, int maxTokensPerChunk) {
  const std::string name = prologue(voice);
  return Synth::withModelStore(*modelStore_, [&] {
    return Synth::synthesizeStreaming(text, name, temperature, std::nullopt, maxTokensPerChunk, language_);
  });
}

Synth::Stream PocketTtsManager::synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                    float temperature, int maxTokensPerChunk) {
  requireInitialized();
  return Synth::withModelStore(*modelStore_, [&] {
    return Synth::synthesizeStreaming(text, voiceData, temperature, std::nullopt, maxTokensPerChunk, language_);
  });
}

std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature, std::optional<std::uint64_t> seed) {
  const std::string name = prologue(voice);
  // Unlike the other named-voice paths, the name is turned into voice data here, through the
  // store's per-name cache, which may fetch the voice prompt on first use. The session is then
  // made from that data.
  const PocketTtsVoiceData voiceData = modelStore_->voiceData(name);
  return Synth::withModelStore(*modelStore_,
                               [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                std::optional<std::uint64_t> seed) {
  requireInitialized();
  return Synth::withModelStore(*modelStore_,
                               [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputURL,
                                        const std::optional<std::string>& voice, float temperature, bool deEss,
                                        int maxTokensPerChunk) {
  // This check comes before the path check and before synthesis, so an uninitialised manager
  // leaves any existing file untouched.
  requireInitialized();
  std::error_code error;
  // With an error code, symlink_status gives a non-directory status for a missing path instead of
  // throwing. A symlink is judged as itself, not by its target. A folder is refused before any
  // synthesis work is done.
  if (fs::is_directory(fs::symlink_status(outputURL, error))) {
    throw fs::filesystem_error("cannot write audio over a folder", outputURL,
                               std::make_error_code(std::errc::is_a_directory));
  }
  const std::vector<std::uint8_t> wav = synthesize(text, voice, temperature, deEss, maxTokensPerChunk);
  // The WAV bytes are copied into a std::string because that is the argument type the default data
  // writer takes.
  AssetDownloader::defaultDataWriter()(std::string(wav.begin(), wav.end()), outputURL);
  logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

// Guarded by the same mutex that prologue reads under. Later calls without a voice see the new
// name, while calls already past prologue keep the old one.
void PocketTtsManager::setDefaultVoice(std::string voice) {
  const std::lock_guard lock(mutex_);
  defaultVoice_ = std::move(voice);
}

// Only clears the flag. The store keeps its models, constants, voice cache and encoder, so a later
// initialize() needs no reload.
void PocketTtsManager::cleanup() { isInitialized_ = false; }

// Reports whether the encoder files exist beside the language pack, not whether the encoder is
// loaded. It is false until the store knows its pack folder.
bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// The encoder is loaded first because the store's cloneVoice throws modelNotFound without it. This
// path never checks isInitialized_.
PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
  modelStore_->loadMimiEncoderIfNeeded();
  return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
  modelStore_->loadMimiEncoderIfNeeded();
  return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) const {
  PocketTtsVoiceCloner::saveVoice(voice, file);
}

// Clones, then saves. If saving throws, the cloned voice is not returned.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& file) {
  PocketTtsVoiceData voice = cloneVoice(audioFile);
  PocketTtsVoiceCloner::saveVoice(voice, file);
  return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) const {
  return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace VoxLattice
