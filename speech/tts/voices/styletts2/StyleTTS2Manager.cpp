/*
 * Implements StyleTTS2Manager. initialize builds the model store, phonemizer, mel extractor and
 * synthesiser under mutex_. Each synthesis call copies those shared pointers through parts() and
 * then works without the lock. English text goes through the phonemizer and then
 * StyleTTS2TextCleaner::encode, while IPA skips the phonemizer. Those paths and raw token ids then
 * load and resample the reference file, compute its mel, and hand ids and mel to the synthesiser;
 * a caller holding a precomputed mel skips the audio step. cleanup unloads the store and drops
 * every part, after which isAvailable is false.
 */
#include "speech/tts/voices/styletts2/StyleTTS2Manager.h"

#include <set>

#include "speech/foundation/AudioConverter.h"
#include "speech/tts/frontend/G2PModel.h"
#include "speech/tts/voices/styletts2/LexiconAssetCache.h"
#include "speech/tts/voices/styletts2/StyleTTS2Error.h"
#include "speech/tts/voices/styletts2/StyleTTS2ResourceDownloader.h"
#include "speech/tts/voices/styletts2/StyleTTS2TextCleaner.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

// Any std::exception from decoding or resampling is rewrapped as unsupportedReferenceAudio with
// the original message, so callers see one kind for a bad reference file.
std::vector<float> loadReferenceAudio(const fs::path& url) {
  try {
    return AudioConverter(static_cast<double>(StyleTTS2Constants::sampleRate)).resampleAudioFile(url);
  } catch (const std::exception& error) {
    throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
  }
}

}  // namespace

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      MLComputeUnits computeUnits) {
  // Exceptions from initialize propagate before the pointer is returned, so the unique_ptr frees
  // the manager and no half-built one escapes.
  auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
  manager->initialize();
  return manager;
}

bool StyleTTS2Manager::isAvailable() const {
  const std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

void StyleTTS2Manager::initialize() {
  const std::lock_guard lock(mutex_);
  // A second call returns at once. If a later step throws, store_ stays set but synthesizer_ does
  // not, so isAvailable stays false and the next call starts over with a new store.
  if (synthesizer_) return;
  logger_.info(
      "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA "
      "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
  auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
  // Loaded before it is published to store_, so a failed load leaves the previous store_ in place.
  store->loadIfNeeded();
  store_ = store;

  // The shared grapheme-to-phoneme model and the lexicon read the default root only, so
  // their files go there whatever folder the models use.
  StyleTTS2ResourceDownloader::ensureG2PAssets(std::nullopt);
  const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
  G2PModel::shared().ensureModelsAvailable();

  std::set<std::string> allowedTokens(StyleTTS2TextCleaner::symbols().begin(), StyleTTS2TextCleaner::symbols().end());
  LexiconAssetCache cache;
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
  try {
    cache.ensureLoaded(lexiconFolder, allowedTokens);
    auto lexicons = cache.lexicons();
    logger_.info("Loaded Misaki lexicon cache: " + std::to_string(lexicons.word.size()) + " lower entries, " +
                 std::to_string(lexicons.caseSensitive.size()) + " case-sensitive entries");
    phonemizer =
        std::make_shared<const StyleTTS2Phonemizer>(std::move(lexicons.word), std::move(lexicons.caseSensitive));
  } catch (const std::exception& error) {
    logger_.warning(std::string("Lexicon cache load failed (") + error.what() + "); falling back to G2P-only path");
    phonemizer =
        std::make_shared<const StyleTTS2Phonemizer>(StyleTTS2Phonemizer::Lexicon{}, StyleTTS2Phonemizer::Lexicon{});
  }
  phonemizer_ = std::move(phonemizer);
  melExtractor_ = std::make_shared<const StyleTTS2MelExtractor>();
  // Set last, after every step that can throw, because isAvailable tests only this pointer.
  synthesizer_ = std::make_shared<const StyleTTS2Synthesizer>(store_);
  logger_.info("StyleTTS2 ready (compute units: " + std::string(platform::ml::computeUnitsName(computeUnits_)) + ")");
}

StyleTTS2Manager::Parts StyleTTS2Manager::parts() const {
  const std::lock_guard lock(mutex_);
  // The copies are taken under the lock, so synthesis runs unlocked, and the shared_ptr copies
  // keep these parts alive even if cleanup resets the members meanwhile.
  return {phonemizer_, melExtractor_, synthesizer_};
}

std::vector<float> StyleTTS2Manager::synthesizeWithReference(const Parts& parts, std::span<const std::int32_t> ids,
                                                             const fs::path& referenceAudioURL, float alpha, float beta,
                                                             std::uint64_t noiseSeed) const {
  // Checked here because the token-id overloads pass parts() straight through without their own
  // check.
  if (!parts.melExtractor || !parts.synthesizer) throw StyleTTS2Error::notInitialized();
  const std::vector<float> audio = loadReferenceAudio(referenceAudioURL);
  const auto reference = parts.melExtractor->compute(audio);
  // A file too short to give one mel frame is refused here, naming the file, before an empty mel
  // can reach the synthesiser.
  if (reference.frames <= 0) {
    throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + referenceAudioURL.filename().string() +
                                                    " yielded 0 mel frames");
  }
  return parts.synthesizer->synthesize(ids, reference.mel, reference.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::string_view text, const fs::path& referenceAudioURL, float alpha,
                                                float beta, std::uint64_t noiseSeed) const {
  // One snapshot serves both phonemizing and synthesis, so both see the same initialisation even
  // if initialize or cleanup runs in between.
  const Parts current = parts();
  if (!current.phonemizer) throw StyleTTS2Error::notInitialized();
  // The true flag matches the header's leading pad id; the token-id overloads add none.
  const std::vector<std::int32_t> ids = StyleTTS2TextCleaner::encode(current.phonemizer->phonemize(text), true);
  return synthesizeWithReference(current, ids, referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeIPA(std::string_view ipa, const fs::path& referenceAudioURL, float alpha,
                                                   float beta, std::uint64_t noiseSeed) const {
  const std::vector<std::int32_t> ids = StyleTTS2TextCleaner::encode(ipa, true);
  // No phonemizer is needed here, so readiness is checked inside synthesizeWithReference, after
  // encoding.
  return synthesizeWithReference(parts(), ids, referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds,
                                                const fs::path& referenceAudioURL, float alpha, float beta,
                                                std::uint64_t noiseSeed) const {
  return synthesizeWithReference(parts(), tokenIds, referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds,
                                                std::span<const float> referenceMel, int referenceMelFrames,
                                                float alpha, float beta, std::uint64_t noiseSeed) const {
  const Parts current = parts();
  if (!current.synthesizer) throw StyleTTS2Error::notInitialized();
  return current.synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::referenceMel(const fs::path& referenceAudioURL) const {
  const Parts current = parts();
  if (!current.melExtractor) throw StyleTTS2Error::notInitialized();
  // Unlike synthesizeWithReference, this returns a mel with 0 frames instead of refusing it.
  return current.melExtractor->compute(loadReferenceAudio(referenceAudioURL));
}

void StyleTTS2Manager::cleanup() {
  const std::lock_guard lock(mutex_);
  // The store is unloaded before its pointer and the other parts are dropped.
  if (store_) store_->unload();
  store_.reset();
  phonemizer_.reset();
  melExtractor_.reset();
  synthesizer_.reset();
}

}  // namespace VoxLattice
