// Custom-vocabulary correction of a finished transcription.
#include "speech-helper/SpeechEngine.h"

#include "speech-helper/HelperError.h"
#include "speech-helper/internal/ModelFolder.h"

namespace QuorvalenSpeechHelper {

namespace fs = std::filesystem;
using internal::pathExists;
using internal::isCompleteModelFolder;

VoxLattice::ASRResult SpeechEngine::applyVocabularyRescoring(const VoxLattice::ASRResult& result,
                                                             const SpeechRequest& request, const fs::path&) {
  bool anyTerm = false;
  for (const auto& entry : request.customVocabulary.value_or(std::vector<VocabularyEntry>{})) {
    if (entry.word.find_first_not_of(" \t\n\r\v\f") != std::string::npos) anyTerm = true;
  }
  if (!anyTerm || !result.tokenTimings) return result;
  const fs::path ctcFolder = verifiedModelDirectory(request) / "companions/ctc";
  if (!pathExists(ctcFolder)) throw HelperError("CTC model folder is missing: " + ctcFolder.string());
  throw HelperError("Custom vocabulary correction is not available in this build");
}

}  // namespace QuorvalenSpeechHelper
