/*
 * Keeps one variant's stage models, vocabulary, voice packs and Mandarin pipeline in memory, and
 * asks the resource downloader for files only when a cache misses. Two mutexes split the work.
 * loadMutex_ serialises every slow load or fetch, and stateMutex_ is held only to check or publish
 * fields, so model() and vocabulary() never wait behind disk or network work. Each load builds its
 * results in locals and publishes them under stateMutex_ in one step, so a throw before publishing
 * leaves the store unchanged. loadIfNeeded must succeed before voicePack or mandarinG2PPipeline,
 * since both need the repository folder it records.
 */
#include "speech/tts/voices/kokoro/ZododiVavModelStore.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "speech/tts/frontend/mandarin/MandarinJiebaHmm.h"
#include "speech/tts/frontend/mandarin/MandarinJiebaHmmTables.h"
#include "speech/tts/frontend/mandarin/MandarinPinyinDict.h"
#include "speech/tts/voices/kokoro/ZododiVavResourceDownloader.h"
#include "speech/tts/voices/kokoro/common/ZododiVavConstants.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"

namespace VoxLattice {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// snprintf truncates anything past the 64-byte buffer; for example "%.2f" with 1234.5 gives
// "1234.50".
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Uses the steady clock, so wall-clock adjustments cannot skew the logged durations.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

ZododiVavModelStore::ZododiVavModelStore(std::optional<fs::path> directory, ZododiVavComputeUnits computeUnits,
                                         ZododiVavVariant variant)
    : logger_("ZododiVavModelStore"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant) {}

// loadMutex_ is held for the whole load, so a second caller that arrives mid-load waits, then sees
// models_ filled and returns without loading again.
void ZododiVavModelStore::loadIfNeeded() {
  const std::lock_guard load(loadMutex_);
  {
    const std::lock_guard state(stateMutex_);
    // A non-empty models_ means fully loaded, because the map is only published after every stage
    // has loaded.
    if (!models_.empty()) return;
  }
  // The returned folder becomes repoDirectory_ below, and voice packs and Mandarin assets are
  // resolved against it.
  const fs::path folder = ZododiVavResourceDownloader::ensureModels(variant_, directory_);
  logger_.info("Loading 7 ZododiVav CoreML models from " + folder.string() + "...");
  const auto start = Clock::now();

  std::map<ZododiVavStage, std::shared_ptr<const platform::ml::MLModel>> models;
  // Stages load in the order of kAllZododiVavStages, each with its own compute units. The first
  // missing bundle stops the load with modelNotLoaded naming it, such as "KokoroTail.mlmodelc".
  for (const ZododiVavStage stage : kAllZododiVavStages) {
    const fs::path bundle = folder / bundleName(stage);
    std::error_code unreadable;
    // The error_code form of exists() reports an unreadable path as absent instead of throwing a
    // filesystem error.
    if (!fs::exists(bundle, unreadable)) throw ZododiVavError::modelNotLoaded(std::string(bundleName(stage)));
    const platform::ml::MLModelConfiguration configuration{.computeUnits = computeUnits_.forStage(stage),
                                                           .allowLowPrecisionAccumulationOnGPU = true};
    const auto loadStart = Clock::now();
    models[stage] = platform::ml::MLModel::load(bundle, configuration);
    logger_.info("  loaded " + std::string(bundleName(stage)) + " in " +
                 formatted("%.0f", millisecondsSince(loadStart)) + " ms");
  }
  logger_.info("All 7 ZododiVav models loaded in " + formatted("%.2f", millisecondsSince(start) / 1000.0) + "s");

  // The vocabulary loads after all the models, so a bad vocab.json throws with nothing published,
  // and the next call loads the models again.
  auto vocab = std::make_shared<const ZododiVavVocab>(ZododiVavVocab::load(folder / "vocab.json"));
  logger_.info("Loaded vocab (" + std::to_string(vocab->map().size()) + " entries)");
  {
    // Models, vocabulary and folder are published under one lock, so isLoaded never sees models
    // without their vocabulary.
    const std::lock_guard state(stateMutex_);
    models_ = std::move(models);
    vocab_ = std::move(vocab);
    repoDirectory_ = folder;
  }
  // A failure here leaves the models loaded: the next call returns at once.
  voicePackLocked(std::string(defaultVoice(variant_)));
}

// The returned shared_ptr keeps its model alive even after cleanup() clears the map.
std::shared_ptr<const platform::ml::MLModel> ZododiVavModelStore::loadedModel(ZododiVavStage stage) const {
  const std::lock_guard state(stateMutex_);
  const auto it = models_.find(stage);
  return it == models_.end() ? nullptr : it->second;
}

std::shared_ptr<const platform::ml::MLModel> ZododiVavModelStore::model(ZododiVavStage stage) const {
  auto found = loadedModel(stage);
  if (!found) throw ZododiVavError::modelNotLoaded(std::string(bundleName(stage)));
  return found;
}

std::shared_ptr<const ZododiVavVocab> ZododiVavModelStore::vocabulary() const {
  const std::lock_guard state(stateMutex_);
  if (!vocab_) throw ZododiVavError::modelNotLoaded("vocab.json");
  return vocab_;
}

std::shared_ptr<const ZododiVavVoicePack> ZododiVavModelStore::voicePack(const std::string& voice) {
  const std::lock_guard load(loadMutex_);
  return voicePackLocked(voice);
}

// The caller must hold loadMutex_. stateMutex_ covers only the cache check, the copy of
// repoDirectory_ and the insert, so readers are not blocked during the download and parse. A
// failed fetch or parse caches nothing, and the next call tries again.
std::shared_ptr<const ZododiVavVoicePack> ZododiVavModelStore::voicePackLocked(const std::string& voice) {
  fs::path repoDirectory;
  {
    const std::lock_guard state(stateMutex_);
    if (const auto it = voicePacks_.find(voice); it != voicePacks_.end()) return it->second;
    if (!repoDirectory_) throw ZododiVavError::modelNotLoaded("voice pack (repo not initialized)");
    repoDirectory = *repoDirectory_;
  }
  const fs::path file = ZododiVavResourceDownloader::ensureVoicePack(voice, repoDirectory, variant_);
  auto pack = std::make_shared<const ZododiVavVoicePack>(ZododiVavVoicePack::load(file));
  {
    const std::lock_guard state(stateMutex_);
    voicePacks_[voice] = pack;
  }
  logger_.info("Loaded voice pack '" + voice + "'");
  return pack;
}

bool ZododiVavModelStore::isLoaded() const {
  const std::lock_guard state(stateMutex_);
  // A partial map reads as not loaded, and voice packs play no part in the answer.
  return models_.size() == kAllZododiVavStages.size() && vocab_ != nullptr;
}

// mandarinCustomLexicon_ is kept, so a rebuilt pipeline gets the same lexicon.
void ZododiVavModelStore::cleanup() {
  const std::lock_guard state(stateMutex_);
  models_.clear();
  voicePacks_.clear();
  vocab_.reset();
  repoDirectory_.reset();
  mandarinG2P_.reset();
}

// Once built, the pipeline is returned as a copy of the cached one. The pinyin dictionaries are
// required, so any fetch or parse failure throws. The HMM tables and the g2pW classifier are
// optional: each failure is logged, and the pipeline is built without that part.
MandarinG2P ZododiVavModelStore::mandarinG2PPipeline() {
  const std::lock_guard load(loadMutex_);
  fs::path repoDirectory;
  {
    const std::lock_guard state(stateMutex_);
    if (mandarinG2P_) return *mandarinG2P_;
    if (variant_ == ZododiVavVariant::english) {
      throw ZododiVavError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    }
    if (!repoDirectory_) throw ZododiVavError::modelNotLoaded("Mandarin G2P (repo not initialized)");
    repoDirectory = *repoDirectory_;
  }
  const fs::path dictFolder = ZododiVavResourceDownloader::ensureMandarinG2P(repoDirectory);
  MandarinPinyinDict dict = MandarinPinyinDict::load(dictFolder / ZododiVavConstants::g2pPinyinSingleFile,
                                                     dictFolder / ZododiVavConstants::g2pPinyinPhrasesFile);

  std::optional<MandarinJiebaHmm> hmm;
  // A nullopt folder means some table file was unavailable. A parse failure is also caught here
  // and leaves hmm empty.
  if (const auto hmmFolder = ZododiVavResourceDownloader::ensureMandarinJiebaHmm(repoDirectory)) {
    try {
      hmm.emplace(MandarinJiebaHmmTables::load(*hmmFolder));
      logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(hmm->tables().emit().size()) + ")");
    } catch (const std::exception& e) {
      logger_.warning(std::string("Jieba HMM tables failed to parse (") + e.what() + "); HMM segmentation disabled.");
    }
  }
  std::shared_ptr<MandarinG2pwModel> g2pw = loadG2pwIfAvailable(repoDirectory);

  // The counts and flags are read here because dict, hmm and g2pw are moved into the pipeline on
  // the next line.
  const std::size_t phraseCount = dict.phrases().size();
  const std::size_t singleCount = dict.singles().size();
  const bool hasHmm = hmm.has_value();
  const bool hasG2pw = g2pw != nullptr;
  MandarinG2P pipeline(std::move(dict), std::move(hmm), std::move(g2pw));
  logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phraseCount) +
               ", singles=" + std::to_string(singleCount) + ", jieba=" + (hasHmm ? "true" : "false") +
               ", g2pw=" + (hasG2pw ? "on" : "off") + ")");
  // The lock is held until return, so setMandarinCustomLexicon cannot run between applying the
  // lexicon and caching the pipeline.
  const std::lock_guard state(stateMutex_);
  // The lexicon as it is now: one set while the pipeline was being built counts too.
  pipeline.setCustomLexicon(mandarinCustomLexicon_);
  mandarinG2P_ = pipeline;
  return pipeline;
}

// Any exception from the tokenizer, the catalog or the model load is logged and turned into null,
// so Mandarin runs on the dictionaries alone.
std::shared_ptr<MandarinG2pwModel> ZododiVavModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) const {
  const auto folder = ZododiVavResourceDownloader::ensureMandarinG2pw(repoDirectory);
  if (!folder) return nullptr;
  try {
    MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*folder / ZododiVavConstants::g2pwVocabFile);
    MandarinPolyphoneCatalog catalog =
        MandarinPolyphoneCatalog::load(*folder / ZododiVavConstants::g2pwPolyphonicCharsFile);
    // The compute units are fixed here and do not follow the store's computeUnits_.
    auto model = platform::ml::MLModel::load(
        *folder / ZododiVavConstants::g2pwModelBundle,
        platform::ml::MLModelConfiguration{.computeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine});
    return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                               MandarinBertTokenizer::defaultMaxLength);
  } catch (const std::exception& e) {
    logger_.info(std::string("g2pW load failed (") + e.what() + ") \u2014 Mandarin G2P will run dict-only");
    return nullptr;
  }
}

// The cached pipeline and the stored value change under one lock, so a pipeline built later picks
// up the same lexicon.
void ZododiVavModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  const std::lock_guard state(stateMutex_);
  if (mandarinG2P_) mandarinG2P_->setCustomLexicon(lexicon);
  mandarinCustomLexicon_ = std::move(lexicon);
}

MandarinCustomLexicon ZododiVavModelStore::mandarinCustomLexicon() const {
  const std::lock_guard state(stateMutex_);
  return mandarinCustomLexicon_;
}

}  // namespace VoxLattice
