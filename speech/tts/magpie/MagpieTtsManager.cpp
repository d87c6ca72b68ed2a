/*
 * Runs the life cycle of the Magpie voice. initialize() loads a MagpieModelStore, builds a
 * MagpieTokenizer on the store's tokenizer folder and end-of-text id, and makes a
 * MagpieSynthesizer over both. It warms the synthesiser up and publishes each piece under mutex_
 * as it appears. initMutex_ allows one initialisation at a time. mutex_ guards only the three
 * pointers, so synthesis calls copy the synthesiser out and run unlocked. isAvailable() tests the
 * synthesiser, which is set last, while prepareLanguage needs only the store. cleanup() unloads
 * the store and clears all three pointers.
 */
#include "speech/tts/magpie/MagpieTtsManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/MagpieResourceDownloader.h"

namespace VoxLattice {

namespace {
namespace fs = std::filesystem;

// Drops repeats but keeps the order of first appearance, e.g. {english, german, english} becomes
// {english, german}.
std::vector<MagpieLanguage> distinct(std::vector<MagpieLanguage> languages) {
  std::vector<MagpieLanguage> result;
  for (const MagpieLanguage language : languages) {
    if (std::find(result.begin(), result.end(), language) == result.end()) result.push_back(language);
  }
  return result;
}
}  // namespace

MagpieTtsManager::MagpieTtsManager(std::optional<fs::path> directory, platform::ml::MLComputeUnits computeUnits,
                                   std::vector<MagpieLanguage> preferredLanguages,
                                   MagpieNanocodecPrecision nanocodecPrecision)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      preferredLanguages_(distinct(std::move(preferredLanguages))),
      nanocodecPrecision_(nanocodecPrecision) {}

// If initialize throws, the error propagates and the unique_ptr destroys the partly built manager.
std::unique_ptr<MagpieTtsManager> MagpieTtsManager::downloadAndCreate(std::vector<MagpieLanguage> languages,
                                                                      std::optional<fs::path> cacheDirectory,
                                                                      platform::ml::MLComputeUnits computeUnits,
                                                                      MagpieNanocodecPrecision nanocodecPrecision) {
  auto manager = std::make_unique<MagpieTtsManager>(std::move(cacheDirectory), computeUnits, std::move(languages),
                                                    nanocodecPrecision);
  manager->initialize();
  return manager;
}

bool MagpieTtsManager::isAvailable() const {
  const std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

// initMutex_ is held for the whole run, so a concurrent second call waits and then returns at the
// readiness check. isAvailable locks mutex_, a different mutex, so taking it here does not block
// on initMutex_.
void MagpieTtsManager::initialize() {
  const std::lock_guard initLock(initMutex_);
  if (isAvailable()) return;
  logger_.warning(
      "Magpie TTS is experimental / beta. Synthesis is below real-time (agg-RTFx ~0.41\u00d7 on M2 for the "
      "MiniMax-English corpus) \u2014 see Documentation/TTS/Magpie.md.");
  auto store = std::make_shared<MagpieModelStore>(directory_, computeUnits_, preferredLanguages_, nanocodecPrecision_);
  // If this throws, nothing has been published yet, so the fields from before this call stay as
  // they were.
  store->loadIfNeeded();
  {
    const std::lock_guard lock(mutex_);
    // The store is published before the tokenizer and synthesiser exist, so prepareLanguage works
    // from this point on while isAvailable is still false.
    store_ = store;
  }
  const auto constants = store->constants();
  const fs::path folder = store->repoDir();
  auto tokenizer =
      std::make_shared<MagpieTokenizer>(folder / MagpieConstants::Files::tokenizerDir, constants->textEosId);
  {
    const std::lock_guard lock(mutex_);
    tokenizer_ = tokenizer;
  }
  // Warm-up runs before synthesizer_ is set, so other threads see the manager as unavailable until
  // it finishes. Any std::exception it throws is logged and then ignored.
  auto synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer);
  const auto start = std::chrono::steady_clock::now();
  try {
    synthesizer->warmup();
    char seconds[32];
    // Elapsed time is printed with three decimals, e.g. 0.4567 s logs as "0.457s".
    std::snprintf(seconds, sizeof seconds, "%.3f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    logger_.info(std::string("Magpie warmup took ") + seconds + "s");
  } catch (const std::exception& error) {
    logger_.warning(std::string("Magpie warmup failed (non-fatal): ") + error.what());
  }
  {
    const std::lock_guard lock(mutex_);
    synthesizer_ = synthesizer;
  }
  // Codes are sorted before joining so the message does not depend on the requested order, e.g.
  // codes b then a log as ["a", "b"].
  std::vector<std::string> codes;
  for (const MagpieLanguage language : preferredLanguages_) codes.emplace_back(rawValue(language));
  std::sort(codes.begin(), codes.end());
  std::string list = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) list += (i ? ", \"" : "\"") + codes[i] + "\"";
  logger_.info("Magpie TTS ready (languages: " + list + "])");
}

void MagpieTtsManager::prepareLanguage(MagpieLanguage language) {
  std::shared_ptr<MagpieModelStore> store;
  {
    const std::lock_guard lock(mutex_);
    store = store_;
  }
  // The store pointer is copied under the lock, and the download runs outside it on that copy,
  // which keeps the store object alive if cleanup runs meanwhile.
  if (!store) throw MagpieError::notInitialized();
  MagpieResourceDownloader::ensureTokenizer(language, store->repoDir());
}

// Returns a copy of the pointer, so a caller's synthesis keeps the synthesiser alive after the
// lock is released, even if cleanup clears synthesizer_.
std::shared_ptr<MagpieSynthesizer> MagpieTtsManager::readySynthesizer() const {
  const std::lock_guard lock(mutex_);
  if (!synthesizer_) throw MagpieError::notInitialized();
  return synthesizer_;
}

MagpieSynthesisResult MagpieTtsManager::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                   MagpieLanguage language,
                                                   const MagpieSynthesisOptions& options) const {
  return readySynthesizer()->synthesize(text, speaker, language, options);
}

MagpieSynthesisResult MagpieTtsManager::synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                                   const MagpieSynthesisOptions& options) const {
  return readySynthesizer()->synthesize(phonemes, speaker, options);
}

void MagpieTtsManager::warmup() const { readySynthesizer()->warmup(); }

// A second call finds store_ empty, skips the unload and only resets pointers that are already
// null.
void MagpieTtsManager::cleanup() {
  const std::lock_guard lock(mutex_);
  if (store_) store_->unload();
  store_.reset();
  tokenizer_.reset();
  synthesizer_.reset();
}

}  // namespace VoxLattice
