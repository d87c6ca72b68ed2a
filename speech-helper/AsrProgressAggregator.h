#pragma once
// Folds the model loader's progress reports of one warm-up into one rising fraction with
// a message for the user: listing and downloading fill the first half of the bar, each
// model load an equal share of the second half, and the fraction never goes down.
//
//   AsrProgressAggregator aggregator;  // 4 model loads expected
//   aggregator.envelope({0.75, DownloadUtils::DownloadPhase::compiling("Encoder.mlmodelc")});
//   // {"ok":true,"event":"progress","progress":0.5625,"message":"Optimizing speech model"}

#include <mutex>
#include <string>

#include "speech-helper/SpeechEnvelope.h"
#include "speech/foundation/DownloadUtils.h"

namespace QuorvalenSpeechHelper {

class AsrProgressAggregator {
 public:
  static constexpr int kExpectedModelLoads = 4;  // preprocessor, encoder, decoder, joint

  // Updates the state with one report and returns the progress envelope to write.
  // Safe to call from the loader's thread.
  SpeechEnvelope envelope(const VoxLattice::DownloadUtils::DownloadProgress& progress);

 private:
  std::mutex lock_;  // guards the three fields below
  int expectedModelLoads_ = kExpectedModelLoads;
  int completedModelLoads_ = 0;
  double lastFraction_ = 0.0;  // never decreases
};

}  // namespace QuorvalenSpeechHelper
