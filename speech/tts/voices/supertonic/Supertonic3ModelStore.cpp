/*
 * Keeps the four Supertonic-3 models, the decoded configuration and the repository path behind one
 * mutex. loadIfNeeded locates or downloads the repository, decodes "tts.json" and loads the models
 * in a fixed order. The getters then hand out shared pointers, or throw notInitialized while a
 * model is absent. unload empties only the model pointers, so repoDir() and config() keep working
 * and a later loadIfNeeded loads everything again.
 */
#include "speech/tts/voices/supertonic/Supertonic3ModelStore.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "speech/foundation/ModelNames.h"
#include "speech/tts/voices/supertonic/Supertonic3Error.h"
#include "speech/tts/voices/supertonic/Supertonic3ResourceDownloader.h"

namespace VoxLattice {

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<std::filesystem::path> directory,
                                             platform::ml::MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

Supertonic3Config Supertonic3ModelStore::config() const {
  const std::lock_guard lock(mutex_);
  return config_;
}

void Supertonic3ModelStore::loadIfNeeded() {
  const std::lock_guard lock(mutex_);
  // Holding the lock for the whole load makes a concurrent second caller wait, and then return
  // here once the first load has finished.
  if (textEncoderModel_) return;
  const std::filesystem::path repo = Supertonic3ResourceDownloader::ensureModels(directory_);
  // The path is stored before any model loads, so repoDir() works even when a model fails to load.
  repoDirectory_ = repo;

  const std::filesystem::path configPath = repo / std::string(ModelNames::Supertonic3::configFile);
  // A missing file leaves config_ as it was: the defaults, or an earlier decode.
  if (std::filesystem::exists(configPath)) {
    try {
      std::ifstream in(configPath, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + configPath.string());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // config_ is assigned only when fromJson returns, so a read or decode failure leaves the
      // previous configuration intact.
      config_ = Supertonic3Config::fromJson(text);
    } catch (const std::exception& error) {
      logger_.warning(std::string("Failed to decode tts.json (") + error.what() + "); using compile-time defaults");
    }
  }

  logger_.info("Loading Supertonic-3 CoreML models from " + repo.string() + "\u2026");
  const auto started = std::chrono::steady_clock::now();
  platform::ml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits_;
  // A throw part-way through keeps the models assigned before it. In that case the text encoder is
  // always among them.
  textEncoderModel_ = loadModel(repo, std::string(ModelNames::Supertonic3::textEncoderFile), configuration);
  durationPredictorModel_ = loadModel(repo, std::string(ModelNames::Supertonic3::durationPredictorFile), configuration);
  vectorEstimatorModel_ = loadModel(repo, std::string(ModelNames::Supertonic3::vectorEstimatorFile), configuration);
  vocoderModel_ = loadModel(repo, std::string(ModelNames::Supertonic3::vocoderFile), configuration);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char elapsed[32];
  // Formats the load time with two decimals, for example "1.37".
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  logger_.info(std::string("Supertonic-3 models loaded in ") + elapsed + "s");
}

Supertonic3ModelStore::Model Supertonic3ModelStore::loadModel(
    const std::filesystem::path& repo, const std::string& fileName,
    const platform::ml::MLModelConfiguration& configuration) const {
  const std::filesystem::path path = repo / fileName;
  // Checked before loading, so a missing model is reported as modelFileNotFound rather than as
  // corruptedModel.
  if (!std::filesystem::exists(path)) throw Supertonic3Error::modelFileNotFound(fileName);
  try {
    Model model = platform::ml::MLModel::load(path, configuration);
    logger_.info("Loaded " + fileName);
    return model;
  } catch (const std::exception& error) {
    // Any std::exception from the platform loader becomes corruptedModel, carrying the file name
    // and the loader's message.
    throw Supertonic3Error::corruptedModel(fileName, error.what());
  }
}

// Returns a copy of the shared pointer, so a caller's model stays alive after unload() resets the
// store's pointer.
Supertonic3ModelStore::Model Supertonic3ModelStore::loaded(const Model& model) const {
  if (!model) throw Supertonic3Error::notInitialized();
  return model;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::textEncoder() const {
  const std::lock_guard lock(mutex_);
  return loaded(textEncoderModel_);
}

Supertonic3ModelStore::Model Supertonic3ModelStore::durationPredictor() const {
  const std::lock_guard lock(mutex_);
  return loaded(durationPredictorModel_);
}

Supertonic3ModelStore::Model Supertonic3ModelStore::vectorEstimator() const {
  const std::lock_guard lock(mutex_);
  return loaded(vectorEstimatorModel_);
}

Supertonic3ModelStore::Model Supertonic3ModelStore::vocoder() const {
  const std::lock_guard lock(mutex_);
  return loaded(vocoderModel_);
}

std::filesystem::path Supertonic3ModelStore::repoDir() const {
  const std::lock_guard lock(mutex_);
  // Set by the first load and never cleared, so this still answers after unload().
  if (!repoDirectory_) throw Supertonic3Error::notInitialized();
  return *repoDirectory_;
}

std::filesystem::path Supertonic3ModelStore::unicodeIndexerURL() const {
  // Only builds a local path. It inherits repoDir()'s notInitialized and does not check that the
  // file exists.
  return repoDir() / std::string(ModelNames::Supertonic3::unicodeIndexerFile);
}

void Supertonic3ModelStore::unload() {
  const std::lock_guard lock(mutex_);
  textEncoderModel_.reset();
  durationPredictorModel_.reset();
  vectorEstimatorModel_.reset();
  vocoderModel_.reset();
}

}  // namespace VoxLattice
