/*
 * Loads and holds the Magpie models, the constants bundle and the local transformer weights.
 * loadIfNeeded serialises loads on loadMutex_. It ensures the assets through the downloader and
 * then calls load, which fetches each model through loadModel and builds a Loaded value off to the
 * side. Only a complete Loaded is published into loaded_ under mutex_, so a throw leaves nothing
 * half-loaded. Accessors take mutex_ briefly and hand out shared pointers, which stay valid for
 * their holders after unload.
 */
#include "speech/tts/magpie/MagpieModelStore.h"

#include <chrono>
#include <cstdio>

#include "platform/ml/MLError.h"
#include "speech/tts/magpie/MagpieConstantsLoader.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/MagpieLocalTransformerLoader.h"
#include "speech/tts/magpie/MagpieResourceDownloader.h"

namespace VoxLattice {

namespace {
namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

// The fallback order for each requested precision. A value outside the three cases yields an empty
// list, so load goes straight to the legacy codec.
std::vector<MagpieNanocodecPrecision> candidates(MagpieNanocodecPrecision requested) {
  switch (requested) {
    case MagpieNanocodecPrecision::fp16:
      return {MagpieNanocodecPrecision::fp16, MagpieNanocodecPrecision::fp32Pal, MagpieNanocodecPrecision::fp32};
    case MagpieNanocodecPrecision::fp32:
      return {MagpieNanocodecPrecision::fp32, MagpieNanocodecPrecision::fp32Pal, MagpieNanocodecPrecision::fp16};
    case MagpieNanocodecPrecision::fp32Pal:
      return {MagpieNanocodecPrecision::fp32Pal, MagpieNanocodecPrecision::fp32, MagpieNanocodecPrecision::fp16};
  }
  return {};
}
}  // namespace

MagpieModelStore::MagpieModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                   std::vector<MagpieLanguage> preferredLanguages,
                                   MagpieNanocodecPrecision nanocodecPrecision)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)),
      nanocodecPrecision_(nanocodecPrecision) {}

// A missing folder or a model that fails to load is a MagpieError for a required model. For an
// optional model it is a log line (notice or warning) and a null result.
MagpieModelStore::Model MagpieModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                    MLComputeUnits units, bool required) const {
  const fs::path folder = repoDir / fileName;
  if (!fs::exists(folder)) {
    if (required) throw MagpieError::modelFileNotFound(fileName);
    logger_.notice("Optional model " + fileName + " not present; skipping");
    return nullptr;
  }
  try {
    platform::ml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    Model model = platform::ml::MLModel::load(folder, configuration);
    logger_.info("Loaded " + fileName);
    return model;
  } catch (const platform::ml::MLError& error) {
    if (required) throw MagpieError::corruptedModel(fileName, error.what());
    logger_.warning("Failed to load optional " + fileName + ": " + error.what());
    return nullptr;
  }
}

MagpieModelStore::Loaded MagpieModelStore::load(const fs::path& repoDir) const {
  logger_.info("Loading Magpie CoreML models from " + repoDir.string() + "\u2026");
  // unitsA is the caller's choice and is used for the text encoder and prefill. unitsB narrows
  // anything but cpuOnly to cpuAndNeuralEngine and is used for the decoder step and the fp16
  // codec. For example, `all` gives the decoder step cpuAndNeuralEngine.
  const MLComputeUnits unitsA = computeUnits_;
  const MLComputeUnits unitsB =
      computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
  const auto start = std::chrono::steady_clock::now();

  Loaded loaded;
  loaded.textEncoder = loadModel(repoDir, std::string(MagpieConstants::Files::textEncoder), unitsA, true);
  loaded.decoderStep = loadModel(repoDir, std::string(MagpieConstants::Files::decoderStep), unitsB, true);
  const auto list = candidates(nanocodecPrecision_);
  // The loop stops at the first variant that loads. The warning is logged before each attempt
  // after the first, whether the earlier variant was missing or failed to load.
  for (std::size_t i = 0; i < list.size() && !loaded.nanocodecDecoder; ++i) {
    const std::string file(nanocodecFile(list[i]));
    if (i > 0) {
      logger_.warning("Requested " + std::string(rawValue(nanocodecPrecision_)) + " nanocodec absent; trying " +
                      std::string(rawValue(list[i])) + " (" + file + ")");
    }
    // Only the fp16 variant may use the Neural Engine; fp32 and fp32Pal run on the CPU only.
    const MLComputeUnits units = list[i] == MagpieNanocodecPrecision::fp16 ? unitsB : MLComputeUnits::cpuOnly;
    loaded.nanocodecDecoder = loadModel(repoDir, file, units, false);
  }
  // The legacy codec is required: if it is also missing, the whole load throws modelFileNotFound.
  if (!loaded.nanocodecDecoder) {
    logger_.notice(
        "No chunked nanocodec (v2/v3/v4) present; falling back to legacy monolithic CPU-only "
        "nanocodec_decoder.mlmodelc (audibly noisy)");
    loaded.nanocodecDecoder =
        loadModel(repoDir, std::string(MagpieConstants::Files::nanocodecDecoder), MLComputeUnits::cpuOnly, true);
  }
  loaded.decoderPrefill = loadModel(repoDir, std::string(MagpieConstants::Files::decoderPrefill), unitsA, false);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  logger_.info(std::string("Magpie models loaded in ") + elapsed + "s (prefill " +
               (loaded.decoderPrefill ? "present" : "absent") + ")");

  const fs::path constantsDir = repoDir / MagpieConstants::Files::constantsDir;
  // The constants are loaded before the weights because the weights loader needs bundle->config.
  // The bundle is moved into `loaded` only after the weights have loaded.
  auto bundle = std::make_shared<const MagpieConstantsBundle>(MagpieConstantsLoader::load(constantsDir));
  loaded.weights = std::make_shared<const MagpieLocalTransformerWeights>(
      MagpieLocalTransformerLoader::load(constantsDir, bundle->config));
  loaded.constants = std::move(bundle);
  return loaded;
}

// loadMutex_ is held for the whole call, so a concurrent caller waits and then returns at the
// loaded_ check. mutex_ is held only around reads and writes, so accessors are not blocked during
// the slow load. repoDirectory_ is stored before load runs, so repoDir() works even if the load
// then throws. loaded_ is assigned only at the end.
void MagpieModelStore::loadIfNeeded() {
  const std::lock_guard loadLock(loadMutex_);
  {
    const std::lock_guard lock(mutex_);
    if (loaded_) return;
  }
  const fs::path repoDir = MagpieResourceDownloader::ensureAssets(preferredLanguages_, directory_, true);
  {
    const std::lock_guard lock(mutex_);
    repoDirectory_ = repoDir;
  }
  Loaded loaded = load(repoDir);
  const std::lock_guard lock(mutex_);
  loaded_ = std::move(loaded);
}

MagpieModelStore::Model MagpieModelStore::textEncoder() const {
  const std::lock_guard lock(mutex_);
  if (!loaded_) throw MagpieError::notInitialized();
  return loaded_->textEncoder;
}

MagpieModelStore::Model MagpieModelStore::decoderStep() const {
  const std::lock_guard lock(mutex_);
  if (!loaded_) throw MagpieError::notInitialized();
  return loaded_->decoderStep;
}

MagpieModelStore::Model MagpieModelStore::nanocodecDecoder() const {
  const std::lock_guard lock(mutex_);
  if (!loaded_) throw MagpieError::notInitialized();
  return loaded_->nanocodecDecoder;
}

MagpieModelStore::Model MagpieModelStore::decoderPrefill() const {
  const std::lock_guard lock(mutex_);
  // This also throws notInitialized when everything is loaded but the optional prefill was absent.
  // Callers can check hasDecoderPrefill first.
  if (!loaded_ || !loaded_->decoderPrefill) throw MagpieError::notInitialized();
  return loaded_->decoderPrefill;
}

bool MagpieModelStore::hasDecoderPrefill() const {
  const std::lock_guard lock(mutex_);
  return loaded_ && loaded_->decoderPrefill;
}

std::shared_ptr<const MagpieConstantsBundle> MagpieModelStore::constants() const {
  const std::lock_guard lock(mutex_);
  if (!loaded_) throw MagpieError::notInitialized();
  return loaded_->constants;
}

std::shared_ptr<const MagpieLocalTransformerWeights> MagpieModelStore::localTransformer() const {
  const std::lock_guard lock(mutex_);
  if (!loaded_) throw MagpieError::notInitialized();
  return loaded_->weights;
}

fs::path MagpieModelStore::repoDir() const {
  const std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw MagpieError::notInitialized();
  return *repoDirectory_;
}

// Takes only mutex_ and leaves repoDirectory_ set. A later loadIfNeeded loads everything again.
void MagpieModelStore::unload() {
  const std::lock_guard lock(mutex_);
  loaded_.reset();
}

}  // namespace VoxLattice
