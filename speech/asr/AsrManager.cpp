/*
 * Implements the recogniser's lifecycle: installing a model set, lock-guarded accessors, the
 * snapshot that each inference pass reads, background tasks that warm or clear the shared array
 * pool, worker clones, and the preprocessor-input and token-text helpers. Model handles are shared
 * pointers copied out under mutex_, so a pass keeps the models it started with even if cleanup or
 * install runs meanwhile. Each background task is held as a future in backgroundTasks_, and the
 * destructor waits for all of them.
 */
#include "speech/asr/AsrManager.h"

#include <cstring>

#include "speech/asr/ASRConstants.h"
#include "speech/asr/MLArrayCache.h"
#include "speech/asr/TokenText.h"

namespace VoxLattice {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// One shared empty map, so vocabulary_ is never null before a set is installed;
// convertTokensToText and createTokenTimings dereference it without a check.
std::shared_ptr<const AsrModels::Vocabulary> emptyVocabulary() {
  static const auto empty = std::make_shared<const AsrModels::Vocabulary>();
  return empty;
}

}  // namespace

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_("ASR"),
      config_(std::move(config)),
      audioConverter_(),
      predictionOptions_(AsrModels::optimizedPredictionOptions()),
      vocabulary_(emptyVocabulary()) {
  if (models) install(std::move(*models));
  // The warmed shapes are a full audio window [1, maxModelSamples] Float32, the Int32 [1] length
  // and a [2, 1, decoderHiddenSize] Float32 array; the constructor returns without waiting.
  startBackground([] {
    sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, MLMultiArrayDataType::float32},
                                  {{1}, MLMultiArrayDataType::int32},
                                  {{2, 1, ASRConstants::decoderHiddenSize}, MLMultiArrayDataType::float32}});
  });
  // The task captures this; the destructor's wait keeps the object alive until the task ends.
  startBackground([this] { progressEmitter_.ensureSession(); });
}

// The futures are swapped out under the lock and waited on outside it, so mutex_ is not held for
// the whole wait.
AsrManager::~AsrManager() {
  std::vector<std::future<void>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(backgroundTasks_);
  }
  for (auto& task : tasks) task.wait();
}

void AsrManager::startBackground(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Forget the tasks that have finished, so a long-lived recogniser keeps no backlog.
  std::erase_if(backgroundTasks_, [](const std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  backgroundTasks_.push_back(std::async(std::launch::async, std::move(task)));
}

void AsrManager::install(AsrModels models) {
  std::lock_guard lock(mutex_);
  preprocessorModel_ = models.preprocessor;
  encoderModel_ = models.encoder;
  decoderModel_ = models.decoder;
  jointModel_ = models.joint;
  // The vocabulary is copied into a new immutable map, so readers still holding the previous
  // pointer keep the old texts unchanged.
  vocabulary_ = std::make_shared<const Vocabulary>(models.vocabulary);
  asrModels_ = std::move(models);
}

void AsrManager::loadModels(AsrModels models) {
  logger_.info("Loading AsrManager with provided models");
  install(std::move(models));
  logger_.info("AsrManager loaded successfully with provided models");
}

AsrManager::Models AsrManager::snapshot() const {
  std::lock_guard lock(mutex_);
  // All handles and the version are read under one lock, so a pass sees a single consistent set;
  // version stays nullopt without an installed set.
  Models m{preprocessorModel_, encoderModel_, decoderModel_, jointModel_, std::nullopt, vocabulary_};
  if (asrModels_) m.version = asrModels_->version;
  return m;
}

AsrManager::ModelPtr AsrManager::preprocessorModel() const {
  std::lock_guard lock(mutex_);
  return preprocessorModel_;
}
AsrManager::ModelPtr AsrManager::encoderModel() const {
  std::lock_guard lock(mutex_);
  return encoderModel_;
}
AsrManager::ModelPtr AsrManager::decoderModel() const {
  std::lock_guard lock(mutex_);
  return decoderModel_;
}
AsrManager::ModelPtr AsrManager::jointModel() const {
  std::lock_guard lock(mutex_);
  return jointModel_;
}
std::optional<AsrModels> AsrManager::asrModels() const {
  std::lock_guard lock(mutex_);
  return asrModels_;
}
std::shared_ptr<const AsrManager::Vocabulary> AsrManager::vocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_;
}

bool AsrManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  // Preprocessor, decoder and joint are always required; the encoder is required only when the
  // installed set has a split front end.
  if (!decoderModel_ || !jointModel_ || !preprocessorModel_) return false;
  if (asrModels_ && asrModels_->usesSplitFrontend()) return encoderModel_ != nullptr;
  return true;
}

int AsrManager::decoderLayerCount() const {
  std::lock_guard lock(mutex_);
  return asrModels_ ? decoderLayers(asrModels_->version) : 2;
}

ProgressStream AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

// asrModels() copies the set under the lock; its handles are shared pointers, so the clone uses
// the same models and starts its own background tasks.
std::unique_ptr<AsrManager> AsrManager::makeWorkerClone() const {
  std::optional<AsrModels> models = asrModels();
  if (!models) return nullptr;
  return std::make_unique<AsrManager>(config_, std::move(models));
}

void AsrManager::reset() {
  startBackground([] { sharedMLArrayCache().clear(); });
}

// The vocabulary is deliberately kept here, so convertTokensToText still works after cleanup.
void AsrManager::cleanup() {
  {
    std::lock_guard lock(mutex_);
    asrModels_.reset();
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
  }
  startBackground([] { sharedMLArrayCache().clear(); });
  logger_.info("AsrManager resources cleaned up");
}

MLDictionaryFeatureProvider AsrManager::preparePreprocessorInput(std::span<const float> samples,
                                                                 std::optional<int> actualLength) const {
  // The audio array is [1, N] with N the sample count and comes from the shared pool; the caller
  // must give it back (executeMLInferenceWithTimings does so through PooledArrayReturn).
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(samples.size())};
  MLMultiArray audio = sharedMLArrayCache().getArray(shape, MLMultiArrayDataType::float32);
  // memcpy is skipped for no samples, since passing a null data pointer is undefined even with
  // size zero.
  if (!samples.empty()) std::memcpy(audio.data<float>(), samples.data(), samples.size() * sizeof(float));
  MLMultiArray length({1}, MLMultiArrayDataType::int32);
  // actualLength lets a caller report the unpadded length, e.g. 1000 real samples padded to 1280
  // still report 1000.
  length.data<std::int32_t>()[0] = actualLength.value_or(static_cast<int>(samples.size()));
  return MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{{"audio_signal", MLFeatureValue(audio)},
                                                                           {"audio_length", MLFeatureValue(length)}});
}

std::string AsrManager::convertTokensToText(std::span<const int> tokenIds) const {
  if (tokenIds.empty()) return "";
  // The pointer is taken once, so a concurrent install cannot swap the map in the middle of the
  // loop.
  const auto vocab = vocabulary();
  std::string joined;
  for (int id : tokenIds) {
    const auto it = vocab->find(id);
    if (it != vocab->end()) joined += it->second;
  }
  return tokenPiecesToText(std::move(joined));
}

}  // namespace VoxLattice
