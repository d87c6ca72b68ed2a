#include "speech-helper/AsrProgressAggregator.h"

#include <algorithm>
#include <cmath>

namespace QuorvalenSpeechHelper {

using Kind = VoxLattice::DownloadUtils::DownloadPhase::Kind;

SpeechEnvelope AsrProgressAggregator::envelope(const VoxLattice::DownloadUtils::DownloadProgress& progress) {
  std::lock_guard guard(lock_);
  const double x = std::isnan(progress.fractionCompleted) ? 0.0 : std::clamp(progress.fractionCompleted, 0.0, 1.0);
  double candidate = 0.0;
  std::string message;
  switch (progress.phase.kind) {
    case Kind::downloading:
      if (progress.phase.totalFiles >= 1) {
        candidate = std::min(x, 0.5);
        message = "Downloading speech model files";
      } else {
        // Nothing to fetch: the files are there and loading begins.
        candidate = std::max(lastFraction_, 0.5);
        message = completedModelLoads_ == 0 ? "Checking speech model files" : "Optimizing speech model";
      }
      break;
    case Kind::compiling: {
      // Each model owns an equal share of the second half; a report at 0.5 is half of it.
      const double y = std::clamp(2.0 * (x - 0.5), 0.0, 1.0);
      candidate = 0.5 + 0.5 * (y + completedModelLoads_) / expectedModelLoads_;
      if (x >= 1.0 && completedModelLoads_ < expectedModelLoads_) ++completedModelLoads_;
      message = "Optimizing speech model";
      break;
    }
    case Kind::listing:
      // A listing means the store will fetch and then load the whole set.
      if (completedModelLoads_ == 0) expectedModelLoads_ = 8;
      candidate = std::min(x, 0.5);
      message = "Checking speech model files";
      break;
  }
  if (!std::isnan(candidate)) lastFraction_ = std::min(std::max(lastFraction_, candidate), 1.0);
  return SpeechEnvelope{.ok = true, .event = "progress", .progress = lastFraction_, .message = message};
}

}  // namespace QuorvalenSpeechHelper
