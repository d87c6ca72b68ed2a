// The diarize command: who spoke when in a recorded file.
#include "speech-helper/SpeechEngine.h"

#include "speech-helper/HelperError.h"
#include "speech-helper/internal/ModelFolder.h"

namespace QuorvalenSpeechHelper {

namespace fs = std::filesystem;
using internal::pathExists;
using internal::isCompleteModelFolder;

DiarizationResponse SpeechEngine::diarize(const SpeechRequest& request) {
  if (!request.audioPath) throw HelperError("diarize requires audio_path");
  const fs::path folder = verifiedModelDirectory(request);
  if (!isCompleteModelFolder(folder / "companions/diarization/ls_eend_dih3_100ms.mlmodelc")) {
    throw HelperError("Verified LS-EEND model is incomplete");
  }
  throw HelperError("Speaker diarization is not available in this build");
}

}  // namespace QuorvalenSpeechHelper
