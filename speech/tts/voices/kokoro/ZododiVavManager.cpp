/*
 * Turns text into audio for one Kokoro variant. Text becomes a phoneme string, through the English
 * G2P model word by word or through the store's Mandarin pipeline for hanzi; runChain encodes it
 * with the store's vocabulary, takes a style from the voice pack by the phoneme character count,
 * and hands both to ZododiVavSynthesizer, and the WAV entry points wrap that result in AudioWAV
 * bytes. The shared model store does all loading, and every synthesis calls loadIfNeeded, so a
 * cleanup is undone by the next call. The default voice is the only state changed after
 * construction and is guarded by voiceMutex_.
 */
#include "speech/tts/voices/kokoro/ZododiVavManager.h"

#include "speech/foundation/AudioWAV.h"
#include "speech/tts/frontend/G2PModel.h"
#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/frontend/mandarin/MandarinG2P.h"
#include "speech/tts/voices/kokoro/ZododiVavResourceDownloader.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"

namespace VoxLattice {

// A given store wins outright: directory and computeUnits are then unused and the store's own
// compute units apply, as the test with a cpuOnly store under an allAne manager shows.
ZododiVavManager::ZododiVavManager(ZododiVavVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<std::filesystem::path> directory, ZododiVavComputeUnits computeUnits,
                                   std::shared_ptr<ZododiVavModelStore> modelStore)
    : logger_("ZododiVavManager"),
      store_(modelStore ? std::move(modelStore)
                        : std::make_shared<ZododiVavModelStore>(std::move(directory), computeUnits, variant)),
      variant_(variant),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : std::string(VoxLattice::defaultVoice(variant))) {}

// Order matters: the store loads first, English then fetches the G2P assets before loading the
// model, and each preload voice is fetched in turn, so a failing name throws and the names after
// it are never fetched.
void ZododiVavManager::initialize(const std::optional<std::vector<std::string>>& preloadVoices) {
  store_->loadIfNeeded();
  if (variant_ == ZododiVavVariant::english) {
    ZododiVavResourceDownloader::ensureG2PAssets(std::nullopt);
    G2PModel::shared().ensureModelsAvailable();
  }
  if (preloadVoices) {
    // The returned pack is not used; the call is made for its loading.
    for (const std::string& voice : *preloadVoices) store_->voicePack(voice);
  }
}

// Reflects only the store's loaded state; the English G2P model is not checked.
bool ZododiVavManager::isAvailable() const { return store_->isLoaded(); }

void ZododiVavManager::setDefaultVoice(std::string voice) {
  const std::lock_guard lock(voiceMutex_);
  defaultVoice_ = std::move(voice);
}

// Returns a copy taken under the lock, so a concurrent setDefaultVoice cannot change the string
// while it is read.
std::string ZododiVavManager::defaultVoice() const {
  const std::lock_guard lock(voiceMutex_);
  return defaultVoice_;
}

void ZododiVavManager::cleanup() { store_->cleanup(); }

void ZododiVavManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  store_->setMandarinCustomLexicon(std::move(lexicon));
}

std::vector<std::uint8_t> ZododiVavManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       float speed) {
  return wavBytes(synthesizeDetailed(text, voice, speed));
}

ZododiVavSynthesisResult ZododiVavManager::synthesizeDetailed(std::string_view text,
                                                              const std::optional<std::string>& voice, float speed) {
  if (variant_ == ZododiVavVariant::mandarin) {
    // The store must be loaded before mandarinG2PPipeline is asked for; before loading, the
    // pipeline call throws a not-loaded error.
    store_->loadIfNeeded();
    // Text with an ideograph goes through the Mandarin pipeline; any other text is taken as
    // phonemes exactly as given.
    if (MandarinG2P::looksLikeHanzi(text)) return runChain(store_->mandarinG2PPipeline().phonemize(text), voice, speed);
    return runChain(text, voice, speed);
  }
  // English text always goes through phonemize, which throws rather than return an empty string.
  return runChain(phonemize(text), voice, speed);
}

std::vector<std::uint8_t> ZododiVavManager::synthesizeFromPhonemes(std::string_view phonemes,
                                                                   const std::optional<std::string>& voice,
                                                                   float speed) {
  return wavBytes(synthesizeFromPhonemesDetailed(phonemes, voice, speed));
}

ZododiVavSynthesisResult ZododiVavManager::synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed) {
  return runChain(phonemes, voice, speed);
}

ZododiVavSynthesisResult ZododiVavManager::runChain(std::string_view phonemes, const std::optional<std::string>& voice,
                                                    float speed) {
  // Needed on the phoneme routes too, and after cleanup, where nothing else has reloaded the
  // store.
  store_->loadIfNeeded();
  const auto vocab = store_->vocabulary();
  // An explicit voice wins; otherwise the default is read once through the locked getter.
  const auto pack = store_->voicePack(voice ? *voice : defaultVoice());
  // Encoding may throw phonemeSequenceTooLong; the test shows 511 letters refused with a count of
  // 511.
  const std::vector<std::int32_t> ids = vocab->encode(phonemes);
  // The row follows the phoneme characters, not the ids.
  const auto style = pack->slice(static_cast<std::int64_t>(TtsText::graphemeClusters(phonemes).size()));
  return ZododiVavSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_);
}

std::string ZododiVavManager::phonemize(std::string_view text) const {
  const std::string trimmed = TtsText::trimmedWhiteSpace(text);
  // Input that is only white space stops here with "(empty input)" before G2P is touched.
  if (trimmed.empty()) throw ZododiVavError::inputProcessingFailed("(empty input)");
  std::string phonemes;
  for (const std::string& piece : TtsText::whiteSpaceSeparatedWords(trimmed)) {
    // "Hello," becomes "hello"; a piece that is all punctuation, such as "?!", trims to empty and
    // is skipped without a warning.
    const std::string word = TtsText::lowercased(TtsText::trimmedPunctuation(piece));
    if (word.empty()) continue;
    std::optional<std::vector<std::string>> tokens;
    try {
      tokens = G2PModel::shared().phonemize(word);
    } catch (const std::exception& e) {
      logger_.warning("G2P failed on word '" + word + "': " + e.what());
      throw;
    }
    // An absent result skips the word with a warning, so "Hello qxq world" gives the same phonemes
    // as "hello world".
    if (!tokens) {
      logger_.warning("G2P returned nil for word '" + word + "' \u2014 skipping");
      continue;
    }
    // One blank between words, added only once something is already written, so a skipped first
    // word leaves no leading blank.
    if (!phonemes.empty()) phonemes += ' ';
    // A word's tokens are joined with no separator.
    for (const std::string& token : *tokens) phonemes += token;
  }
  // Every piece skipped: the error quotes the trimmed text, so " ?! -- " is reported as '?! --'.
  if (phonemes.empty()) {
    throw ZododiVavError::inputProcessingFailed("G2P produced no phonemes for input '" + trimmed + "'");
  }
  return phonemes;
}

std::vector<std::uint8_t> ZododiVavManager::wavBytes(const ZododiVavSynthesisResult& result) {
  try {
    return AudioWAV::data(result.samples, result.sampleRate);
  } catch (const std::exception& e) {
    // Any encoding failure becomes audioConversionFailed carrying the original message.
    throw ZododiVavError::audioConversionFailed(e.what());
  }
}

}  // namespace VoxLattice
