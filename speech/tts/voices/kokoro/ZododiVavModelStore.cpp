#include "speech/tts/voices/kokoro/ZododiVavModelStore.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "speech/tts/voices/kokoro/ZododiVavResourceDownloader.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"

namespace VoxLattice {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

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

void ZododiVavModelStore::loadIfNeeded() {
  const std::lock_guard load(loadMutex_);
  {
    const std::lock_guard state(stateMutex_);
    if (!models_.empty()) return;
  }
  const fs::path folder = ZododiVavResourceDownloader::ensureModels(variant_, directory_);
  logger_.info("Loading 7 ZododiVav CoreML models from " + folder.string() + "...");
  const auto start = Clock::now();

  std::map<ZododiVavStage, std::shared_ptr<const platform::ml::MLModel>> models;
  for (const ZododiVavStage stage : kAllZododiVavStages) {
    const fs::path bundle = folder / bundleName(stage);
    std::error_code unreadable;
    if (!fs::exists(bundle, unreadable)) throw ZododiVavError::modelNotLoaded(std::string(bundleName(stage)));
    const platform::ml::MLModelConfiguration configuration{.computeUnits = computeUnits_.forStage(stage),
                                                           .allowLowPrecisionAccumulationOnGPU = true};
    const auto loadStart = Clock::now();
    models[stage] = platform::ml::MLModel::load(bundle, configuration);
    logger_.info("  loaded " + std::string(bundleName(stage)) + " in " +
                 formatted("%.0f", millisecondsSince(loadStart)) + " ms");
  }
  logger_.info("All 7 ZododiVav models loaded in " + formatted("%.2f", millisecondsSince(start) / 1000.0) + "s");

  auto vocab = std::make_shared<const ZododiVavVocab>(ZododiVavVocab::load(folder / "vocab.json"));
  logger_.info("Loaded vocab (" + std::to_string(vocab->map().size()) + " entries)");
  {
    const std::lock_guard state(stateMutex_);
    models_ = std::move(models);
    vocab_ = std::move(vocab);
    repoDirectory_ = folder;
  }
  // A failure here leaves the models loaded: the next call returns at once.
  voicePackLocked(std::string(defaultVoice(variant_)));
}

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
  return models_.size() == kAllZododiVavStages.size() && vocab_ != nullptr;
}

void ZododiVavModelStore::cleanup() {
  const std::lock_guard state(stateMutex_);
  models_.clear();
  voicePacks_.clear();
  vocab_.reset();
  repoDirectory_.reset();
}

}  // namespace VoxLattice
