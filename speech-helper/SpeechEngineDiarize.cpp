// The diarize command: who spoke when in a recorded file.
#include "speech-helper/SpeechEngine.h"

#include <memory>
#include <optional>

#include "speech-helper/HelperError.h"
#include "speech-helper/internal/DiarizationTurns.h"
#include "speech-helper/internal/ModelFolder.h"
#include "speech/foundation/AppLogger.h"

namespace QuorvalenSpeechHelper {

namespace fs = std::filesystem;
using internal::isCompleteModelFolder;

namespace {

const VoxLattice::AppLogger& logger() {
  static const VoxLattice::AppLogger instance{"SpeechEngine"};
  return instance;
}

}  // namespace

VoxLattice::LSEENDDiarizer& SpeechEngine::cachedDiarizer(const SpeechRequest& request) {
  const fs::path folder = verifiedModelDirectory(request);  // drops the diarizer of another folder
  if (diarizer_) return *diarizer_;
  const fs::path modelFolder = folder / "companions/diarization/ls_eend_dih3_100ms.mlmodelc";
  if (!isCompleteModelFolder(modelFolder)) throw HelperError("Verified LS-EEND model is incomplete");
  // Built in full before it is stored, so a failure leaves the cache empty.
  auto model = std::make_shared<const VoxLattice::LSEENDModel>(modelFolder, platform::ml::MLComputeUnits::cpuOnly);
  auto diarizer = std::make_unique<VoxLattice::LSEENDDiarizer>(std::move(model), std::nullopt);
  logger().info("LS-EEND diarizer loaded from " + modelFolder.string());
  diarizer_ = std::move(diarizer);
  return *diarizer_;
}

DiarizationResponse SpeechEngine::diarize(const SpeechRequest& request) {
  if (!request.audioPath) throw HelperError("diarize requires audio_path");
  const fs::path audioFile(*request.audioPath);
  VoxLattice::LSEENDDiarizer& diarizer = cachedDiarizer(request);
  // A fresh session: the speakers of earlier requests are dropped, every segment finalized.
  VoxLattice::DiarizerTimeline& timeline = diarizer.processComplete(audioFile, false, true, {});
  return DiarizationResponse{internal::diarizationTurns(timeline.speakers())};
}

}  // namespace QuorvalenSpeechHelper
