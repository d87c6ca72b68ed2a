/*
 * Holds the PocketTTS models for one language and precision and loads them once, on demand.
 * loadIfNeeded fetches what is missing, loads the four step models on CPU and GPU, discovers their
 * tensor keys and reads the constants, then publishes everything together. Until then each
 * accessor throws modelNotFound; afterwards it returns its value under the same mutex. Voice
 * prompts are fetched once per name and cached. The Mimi encoder used for cloning loads separately
 * and does not need the step models.
 */
#include "speech/tts/pockettts/PocketTtsModelStore.h"

#include <chrono>
#include <cstdio>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/tts/pockettts/PocketTTSError.h"
#include "speech/tts/pockettts/PocketTtsConstantsLoader.h"
#include "speech/tts/pockettts/PocketTtsResourceDownloader.h"
#include "speech/tts/pockettts/PocketTtsVoiceCloner.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

platform::ml::MLModelConfiguration cpuAndGPU() {
  platform::ml::MLModelConfiguration configuration;
  configuration.computeUnits = platform::ml::MLComputeUnits::cpuAndGPU;
  return configuration;
}

// Elapsed seconds with two decimals, for example "1.23".
std::string seconds(Clock::time_point start) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", std::chrono::duration<double>(Clock::now() - start).count());
  return buffer;
}

constexpr const char* kEncoderMissing = "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.";

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision)
    : logger_("com.voxlattice.tts", "PocketTtsModelStore"),
      language_(language),
      directory_(std::move(directory)),
      precision_(precision) {}

void PocketTtsModelStore::loadIfNeeded() {
  const std::lock_guard lock(mutex_);
  if (loaded_) return;
  // Fetching runs under the lock, so concurrent loaders wait and then find loaded_ already set.
  const fs::path root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_);
  // Set before the models load, so repoDir and voiceData keep working even if a load below throws.
  languageRootDirectory_ = root;
  logger_.info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) +
               ", precision=" + std::string(caseName(precision_)) + ")...");
  const platform::ml::MLModelConfiguration configuration = cpuAndGPU();
  // Timing starts after fetching, so the logged time covers model loading and key discovery only.
  const Clock::time_point start = Clock::now();
  auto load = [&](std::string_view file) {
    Model model = platform::ml::MLModel::load(root / file, configuration);
    logger_.info("Loaded " + std::string(file));
    return model;
  };
  // Filled locally and moved into loaded_ only at the end. A failure partway leaves loaded_ empty,
  // and a later call starts again from scratch.
  Loaded next;
  next.cond = load("cond_step.mlmodelc");
  // int8 precision selects the flowlm_stepv2 file; every other precision uses flowlm_step.
  next.flowlm = load(precision_ == PocketTtsPrecision::int8 ? "flowlm_stepv2.mlmodelc" : "flowlm_step.mlmodelc");
  next.flowDecoder = load("flow_decoder.mlmodelc");
  next.mimiDecoder = load("mimi_decoder.mlmodelc");
  // Discovery for both cond_step and flowlm_step uses the same layer count for the language.
  const int layers = transformerLayers(language_);
  next.condKeys = PocketTtsLayerKeys::discover(*next.cond, PocketTtsLayerKeys::ModelKind::cond, layers, "cond_step");
  next.flowlmKeys =
      PocketTtsLayerKeys::discover(*next.flowlm, PocketTtsLayerKeys::ModelKind::flowlm, layers, "flowlm_step");
  next.mimiKeys = PocketTtsMimiKeys::discover(*next.mimiDecoder);
  logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
  next.constants = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
  logger_.info("PocketTTS constants loaded");
  loaded_ = std::move(next);
}

// The caller must hold mutex_. missing is the detail of the error thrown when nothing is loaded
// yet.
const PocketTtsModelStore::Loaded& PocketTtsModelStore::loaded(const char* missing) const {
  if (!loaded_) throw PocketTTSError::modelNotFound(missing);
  return *loaded_;
}

PocketTtsModelStore::Model PocketTtsModelStore::condStep() const {
  const std::lock_guard lock(mutex_);
  return loaded("PocketTTS cond_step model not loaded").cond;
}

PocketTtsModelStore::Model PocketTtsModelStore::flowlmStep() const {
  const std::lock_guard lock(mutex_);
  return loaded("PocketTTS flowlm_step model not loaded").flowlm;
}

PocketTtsModelStore::Model PocketTtsModelStore::flowDecoder() const {
  const std::lock_guard lock(mutex_);
  return loaded("PocketTTS flow_decoder model not loaded").flowDecoder;
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiDecoder() const {
  const std::lock_guard lock(mutex_);
  return loaded("PocketTTS mimi_decoder model not loaded").mimiDecoder;
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
  const std::lock_guard lock(mutex_);
  return loaded("PocketTTS constants not loaded").constants;
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
  const std::lock_guard lock(mutex_);
  return loaded("PocketTTS cond_step layer keys not discovered").condKeys;
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
  const std::lock_guard lock(mutex_);
  return loaded("PocketTTS flowlm_step layer keys not discovered").flowlmKeys;
}

PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
  const std::lock_guard lock(mutex_);
  return loaded("PocketTTS mimi_decoder keys not discovered").mimiKeys;
}

fs::path PocketTtsModelStore::repoDir() const {
  const std::lock_guard lock(mutex_);
  if (!languageRootDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  return *languageRootDirectory_;
}

// A voice is cached only after a successful fetch, so a failed fetch throws before emplace and is
// tried again next time. The fetch runs under the lock, so other store calls wait for it.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
  const std::lock_guard lock(mutex_);
  if (const auto cached = voiceCache_.find(voice); cached != voiceCache_.end()) return cached->second;
  if (!languageRootDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  PocketTtsVoiceData data = PocketTtsResourceDownloader::ensureVoice(voice, language_, *languageRootDirectory_);
  voiceCache_.emplace(voice, data);
  return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
  const std::lock_guard lock(mutex_);
  if (mimiEncoderModel_) return;
  // Uses the configured directory, not the pack root, so cloning works before loadIfNeeded has
  // run.
  const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
  const platform::ml::MLModelConfiguration configuration = cpuAndGPU();
  logger_.info("Loading Mimi encoder for voice cloning...");
  const Clock::time_point start = Clock::now();
  mimiEncoderModel_ = platform::ml::MLModel::load(encoder, configuration);
  logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiEncoder() const {
  const std::lock_guard lock(mutex_);
  if (!mimiEncoderModel_) throw PocketTTSError::modelNotFound(kEncoderMissing);
  return mimiEncoderModel_;
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
  const std::lock_guard lock(mutex_);
  // Reports files on disk, not whether the encoder is loaded. With a pack root of
  // Models/pocket-tts/v2/english, it checks Models/pocket-tts/mimi_encoderv2.mlmodelc. It is false
  // before a pack root is set, and a missing path gives false rather than an exception.
  if (!languageRootDirectory_) return false;
  std::error_code error;
  return fs::exists(
      fs::symlink_status(languageRootDirectory_->parent_path().parent_path() / "mimi_encoderv2.mlmodelc", error));
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) const {
  // The handle is taken under the lock, but cloning runs outside it, so other store calls are not
  // held up meanwhile.
  const Model encoder = mimiEncoder();
  return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) const {
  const Model encoder = mimiEncoder();
  return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

}  // namespace VoxLattice
