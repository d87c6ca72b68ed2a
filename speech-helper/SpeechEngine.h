#pragma once
// The one holder of the speech helper's loaded models. Each request names its model
// folder; the engine verifies it, loads each model-backed component on first use and
// keeps it: the recogniser keyed by model version and folder, the companion components
// (vocabulary, diarization, voice activity) for the current folder only. Nothing is
// ever downloaded: every model comes from the folder.
//
//   SpeechEngine engine;
//   engine.warmUp(request, [&](const DownloadUtils::DownloadProgress& p) { ... });  // loads once
//   SpeechResponse response = engine.transcribe(request);  // the recogniser is cached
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

#include "speech-helper/AsrProgressAggregator.h"
#include "speech-helper/SpeechEnvelope.h"
#include "speech-helper/SpeechRequest.h"
#include "speech-helper/SpeechResponse.h"
#include "speech/asr/ASRResult.h"
#include "speech/asr/AsrManager.h"
#include "speech/asr/AsrModelVersion.h"
#include "speech/asr/AsrModels.h"
#include "speech/diarization-streaming/LSEENDDiarizer.h"
#include "speech/foundation/DownloadUtils.h"
#include "speech/vad/VadManager.h"
#include "speech/vad/VadStreamRegistry.h"
#include "speech/vocabulary/CtcModels.h"

namespace QuorvalenSpeechHelper {

class SpeechEngine {
 public:
  // Called on the loading thread, before and after each model load.
  using ProgressHandler = VoxLattice::DownloadUtils::ProgressHandler;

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

  // The recogniser for the request's version and folder, loaded on first use (reporting
  // progress) and returned from the cache afterwards (reporting none). A failed load keeps
  // the recogniser cached before.
  VoxLattice::AsrManager& cachedAsrManager(const SpeechRequest& request, const ProgressHandler& progressHandler);

  // The companion components of the verified folder, loaded on first use. A failed load
  // leaves the cache empty.
  const VoxLattice::CtcModels& cachedCtcModels(const SpeechRequest& request);
  VoxLattice::LSEENDDiarizer& cachedDiarizer(const SpeechRequest& request);
  VoxLattice::VadManager& cachedVadManager(const SpeechRequest& request);

  // "v2" when `asr_version` contains "v2", otherwise v3.
  static VoxLattice::AsrModelVersion asrVersion(const SpeechRequest& request);
  // The model folder as an absolute path without a trailing slash.
  static std::filesystem::path absoluteFolder(const std::string& directory);

  static VoxLattice::AsrModels loadLocalAsrModels(const std::filesystem::path& folder,
                                                  VoxLattice::AsrModelVersion version,
                                                  const ProgressHandler& progressHandler);
  static VoxLattice::AsrModels::Vocabulary loadLocalVocabulary(const std::filesystem::path& folder);

  // The response to a transcription: the words grouped from the result's tokens, one
  // segment over all of them (0 to the duration when there are none), the request's
  // language text as given.
  static SpeechResponse makeResponse(const VoxLattice::ASRResult& result, const SpeechRequest& request);

  // The vocabulary correction of a finished transcription: the same result when the
  // request has no usable terms or the result no token timings.
  VoxLattice::ASRResult applyVocabularyRescoring(const VoxLattice::ASRResult& result, const SpeechRequest& request,
                                                 const std::filesystem::path& audioFile);

  // Which cache entries are held (for tests and logs).
  const std::optional<std::string>& asrCacheKey() const { return asrCacheKey_; }
  const std::optional<std::string>& companionCacheKey() const { return companionCacheKey_; }

 private:
  std::optional<std::string> asrCacheKey_;  // "<version>|<absolute folder>"
  std::unique_ptr<VoxLattice::AsrManager> asrManager_;
  std::optional<std::string> companionCacheKey_;  // absolute folder of the companion caches
  std::unique_ptr<VoxLattice::CtcModels> ctcModels_;
  std::unique_ptr<VoxLattice::LSEENDDiarizer> diarizer_;
  std::unique_ptr<VoxLattice::VadManager> vadManager_;
  VoxLattice::VadStreamRegistry vadStreams_;  // open live streams; kept when the folder changes
};

}  // namespace QuorvalenSpeechHelper
