#pragma once
// The one holder of the speech helper's loaded models. Each request names its model
// folder; the engine verifies it, loads each model-backed component on first use and
// keeps it: the recogniser keyed by model version and folder, the companion components
// (vocabulary, diarization, voice activity) for the current folder only. Nothing is
// ever downloaded: every model comes from the folder.
//
//   SpeechEngine engine;
//   engine.warmUp(request, [&](const ModelLoadProgress& p) { ... });  // loads once
//   SpeechResponse response = engine.transcribe(request);
//
// Model folder layout (names exact; "<Name>.mlmodelc" is a compiled model folder, complete
// when it holds "coremldata.bin"):
//   Preprocessor.mlmodelc, Encoder.mlmodelc, Decoder.mlmodelc,
//   JointDecisionv3.mlmodelc (version 3) or JointDecision.mlmodelc (version 2),
//   parakeet_vocab.json (an object from decimal token id to token text),
//   companions/ctc/, companions/diarization/ls_eend_dih3_100ms.mlmodelc,
//   companions/vad/silero-vad-unified-256ms-v6.0.0.mlmodelc.
//
// One request at a time: the serve loop never overlaps requests, so the engine has no lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/ml/MLModel.h"
#include "speech-helper/AsrProgressAggregator.h"
#include "speech-helper/SpeechEnvelope.h"
#include "speech-helper/SpeechRequest.h"
#include "speech-helper/SpeechResponse.h"

namespace QuorvalenSpeechHelper {

enum class AsrVersion { v2, v3 };

// The recognition models of one folder, loaded and shared read-only.
struct LocalAsrModels {
  std::shared_ptr<const platform::ml::MLModel> preprocessor;
  std::shared_ptr<const platform::ml::MLModel> encoder;
  std::shared_ptr<const platform::ml::MLModel> decoder;
  std::shared_ptr<const platform::ml::MLModel> joint;
  platform::ml::MLModelConfiguration configuration;
  std::unordered_map<int, std::string> vocabulary;
  AsrVersion version = AsrVersion::v3;
};

class SpeechEngine {
 public:
  // Called on the loading thread, before and after each model load.
  using ProgressHandler = std::function<void(const ModelLoadProgress&)>;

  SpeechEngine();
  ~SpeechEngine();
  SpeechEngine(const SpeechEngine&) = delete;
  SpeechEngine& operator=(const SpeechEngine&) = delete;

  // The commands of the dispatch table. Each throws HelperError with its message, or
  // passes on the model runtime's and the recogniser's errors.
  void warmUp(const SpeechRequest& request, const ProgressHandler& progressHandler);
  SpeechResponse transcribe(const SpeechRequest& request);
  DiarizationResponse diarize(const SpeechRequest& request);
  VadResponse vadSegment(const SpeechRequest& request);
  void vadStreamOpen(const SpeechRequest& request);
  VadResponse vadStreamChunk(const SpeechRequest& request);
  void vadStreamClose(const SpeechRequest& request);

  // The companion models' folder: absolute, without a trailing slash. Drops the companion
  // caches when it differs from the last verified one.
  std::filesystem::path verifiedModelDirectory(const SpeechRequest& request);

  // The recogniser's model set for the request's version and folder, loaded on first use
  // (reporting progress) and returned from the cache afterwards (reporting none).
  const LocalAsrModels& cachedAsrModels(const SpeechRequest& request, const ProgressHandler& progressHandler);

  // "v2" when `asr_version` contains "v2", otherwise v3.
  static AsrVersion asrVersion(const SpeechRequest& request);
  // The model folder as an absolute path without a trailing slash.
  static std::filesystem::path absoluteFolder(const std::string& directory);

  static LocalAsrModels loadLocalAsrModels(const std::filesystem::path& folder, AsrVersion version,
                                           const ProgressHandler& progressHandler);
  static std::unordered_map<int, std::string> loadLocalVocabulary(const std::filesystem::path& folder);

  // Which cache entries are held (for tests and logs).
  const std::optional<std::string>& asrCacheKey() const { return asrCacheKey_; }
  const std::optional<std::string>& companionCacheKey() const { return companionCacheKey_; }

 private:
  std::optional<std::string> asrCacheKey_;  // "<version>|<absolute folder>"
  std::unique_ptr<LocalAsrModels> asrModels_;
  std::optional<std::string> companionCacheKey_;  // absolute folder of the companion caches
};

}  // namespace QuorvalenSpeechHelper
