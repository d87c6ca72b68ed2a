/*
 * Loads and hands out the StyleTTS2 models. loadIfNeeded makes sure the default bundles are on
 * disk through StyleTTS2ResourceDownloader, remembers their folder, and loads eight bundles into
 * fields. Accessors return them under the same mutex or throw notInitialized. Larger inputs go
 * through bucketModel, which picks a bucket size, fetches that bundle into the remembered folder
 * on first use, and keeps it in one of two maps. unload drops every model but keeps the folder
 * path.
 */
#include "speech/tts/voices/styletts2/StyleTTS2ModelStore.h"

#include <chrono>
#include <cstdio>

#include "speech/foundation/ModelNames.h"
#include "speech/tts/voices/styletts2/StyleTTS2Constants.h"
#include "speech/tts/voices/styletts2/StyleTTS2Error.h"
#include "speech/tts/voices/styletts2/StyleTTS2ResourceDownloader.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::StyleTTS2;
using platform::ml::MLComputeUnits;

// A base of "x" with bucket 128 gives "x_t128.mlmodelc".
std::string bucketName(std::string_view base, int bucket) {
  return std::string(base) + "_t" + std::to_string(bucket) + ".mlmodelc";
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

// A cpuOnly choice forces CPU for every bundle. Any other choice, cpuAndGPU included, is replaced
// by these per-bundle picks. Prefix matching gives bucket bundles the same units as their default
// BERT or sampler.
MLComputeUnits StyleTTS2ModelStore::unitsFor(const std::string& bundle) const {
  if (computeUnits_ == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
  if (bundle == names::refEncoderFile) return MLComputeUnits::cpuAndGPU;
  if (bundle == names::decoderPreFile) return MLComputeUnits::cpuAndNeuralEngine;
  if (bundle.starts_with(names::bert) || bundle.starts_with(names::fusedDiffusionSampler)) return MLComputeUnits::all;
  return MLComputeUnits::cpuOnly;
}

// A missing path becomes modelFileNotFound, with filesystem errors ignored and treated as absent.
// Any load exception becomes corruptedModel carrying the loader's text.
StyleTTS2ModelStore::Model StyleTTS2ModelStore::loadBundle(const fs::path& folder, const std::string& name) const {
  const fs::path path = folder / name;
  std::error_code ignored;
  if (!fs::exists(path, ignored)) throw StyleTTS2Error::modelFileNotFound(name);
  platform::ml::MLModelConfiguration configuration;
  configuration.computeUnits = unitsFor(name);
  Model model;
  try {
    model = platform::ml::MLModel::load(path, configuration);
  } catch (const std::exception& error) {
    throw StyleTTS2Error::corruptedModel(name, error.what());
  }
  logger_.info("Loaded " + name);
  return model;
}

// The lock is held through download and loading, so a concurrent caller waits and then returns at
// the readiness check. The text encoder loads first and serves as that check.
void StyleTTS2ModelStore::loadIfNeeded() {
  const std::lock_guard lock(mutex_);
  if (textEncoderModel_) return;
  const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
  // The folder is recorded before loading, so bucketModel and repoDir can use it once the download
  // has succeeded.
  repoDirectory_ = folder;
  logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026");
  const auto started = std::chrono::steady_clock::now();
  const std::pair<std::string_view, Model*> bundles[] = {
      {names::textEncoderFile, &textEncoderModel_},
      {names::bertFile, &bertModel_},
      {names::refEncoderFile, &refEncoderModel_},
      {names::fusedDiffusionSamplerFile, &fusedDiffusionSamplerModel_},
      {names::durationPredictorFile, &durationPredictorModel_},
      {names::fusedF0nHarSourceFile, &fusedF0nHarSourceModel_},
      {names::decoderPreFile, &decoderPreModel_},
      {names::decoderUpsampleFile, &decoderUpsampleModel_},
  };
  // Loads in table order, so a failure leaves earlier fields set and later ones empty.
  for (const auto& [name, field] : bundles) *field = loadBundle(folder, std::string(name));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  logger_.info(std::string("StyleTTS2 default models loaded in ") + elapsed + "s");
}

// Each accessor returns a copy of the shared pointer. A model already handed out therefore stays
// alive for its holder after unload.
#define VOXL_STYLETTS2_ACCESSOR(method, field)                     \
  StyleTTS2ModelStore::Model StyleTTS2ModelStore::method() const { \
    const std::lock_guard lock(mutex_);                            \
    if (!field) throw StyleTTS2Error::notInitialized();            \
    return field;                                                  \
  }
VOXL_STYLETTS2_ACCESSOR(textEncoder, textEncoderModel_)
VOXL_STYLETTS2_ACCESSOR(bert, bertModel_)
VOXL_STYLETTS2_ACCESSOR(refEncoder, refEncoderModel_)
VOXL_STYLETTS2_ACCESSOR(fusedDiffusionSampler, fusedDiffusionSamplerModel_)
VOXL_STYLETTS2_ACCESSOR(durationPredictor, durationPredictorModel_)
VOXL_STYLETTS2_ACCESSOR(fusedF0nHarSource, fusedF0nHarSourceModel_)
VOXL_STYLETTS2_ACCESSOR(decoderPre, decoderPreModel_)
VOXL_STYLETTS2_ACCESSOR(decoderUpsample, decoderUpsampleModel_)
#undef VOXL_STYLETTS2_ACCESSOR

int StyleTTS2ModelStore::resolveBucket(int tokenCount) {
  // Returns the first size that holds the count, which relies on the sizes being ascending. 65
  // gives 128, and 257 has no bucket.
  for (const int bucket : StyleTTS2Constants::bucketTokenSizes) {
    if (bucket >= tokenCount) return bucket;
  }
  throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bucketModel(int tokenCount, bool bert) {
  // Counts up to defaultBertTokens use the default models. This branch runs before the lock is
  // taken because those accessors lock the same non-recursive mutex.
  if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return bert ? this->bert() : fusedDiffusionSampler();
  // An oversized count throws noBucketAvailable here, before any lock or download.
  const int bucket = resolveBucket(tokenCount);
  const std::lock_guard lock(mutex_);
  auto& map = bert ? bucketBertModels_ : bucketSamplerModels_;
  if (const auto found = map.find(bucket); found != map.end()) return found->second;
  // Before loadIfNeeded there is no folder to fetch into.
  if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
  // Fetches any missing files of this bucket, then loads and caches the model under the lock.
  // Later calls for any count in the same bucket return the same model without network.
  StyleTTS2ResourceDownloader::ensureBucket(bucket, *repoDirectory_);
  Model model = loadBundle(*repoDirectory_, bucketName(bert ? names::bert : names::fusedDiffusionSampler, bucket));
  map[bucket] = model;
  return model;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bertModel(int tokenCount) { return bucketModel(tokenCount, true); }

StyleTTS2ModelStore::Model StyleTTS2ModelStore::samplerModel(int tokenCount) { return bucketModel(tokenCount, false); }

fs::path StyleTTS2ModelStore::repoDir() const {
  const std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
  return *repoDirectory_;
}

// The repository path survives, so a later loadIfNeeded finds the bundles on disk.
void StyleTTS2ModelStore::unload() {
  const std::lock_guard lock(mutex_);
  for (Model* field : {&textEncoderModel_, &bertModel_, &refEncoderModel_, &fusedDiffusionSamplerModel_,
                       &durationPredictorModel_, &fusedF0nHarSourceModel_, &decoderPreModel_, &decoderUpsampleModel_}) {
    field->reset();
  }
  bucketBertModels_.clear();
  bucketSamplerModels_.clear();
}

}  // namespace VoxLattice
