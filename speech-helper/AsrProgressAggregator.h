#pragma once
// Folds the model loader's progress reports of one warm-up into one rising fraction with
// a message for the user: listing and downloading fill the first half of the bar, each
// model load an equal share of the second half, and the fraction never goes down.
//
//   AsrProgressAggregator aggregator;  // 4 model loads expected
//   aggregator.envelope({.fractionCompleted = 0.5, .phase = ModelLoadPhase::compiling("Encoder.mlmodelc")});
//   // {"ok":true,"event":"progress","progress":0.5625,"message":"Optimizing speech model"}

#include <mutex>
#include <string>

#include "speech-helper/SpeechEnvelope.h"

namespace QuorvalenSpeechHelper {

struct ModelLoadPhase {
  enum class Kind { listing, downloading, compiling };
  Kind kind = Kind::listing;
  int completedFiles = 0;  // downloading
  int totalFiles = 0;      // downloading
  std::string modelName;   // compiling

  static ModelLoadPhase listing() { return {}; }
  static ModelLoadPhase downloading(int completedFiles, int totalFiles) {
    return {Kind::downloading, completedFiles, totalFiles, {}};
  }
  static ModelLoadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }

  bool operator==(const ModelLoadPhase&) const = default;
};

// One report of a model loader: how far it is (0 ... 1) and in which phase.
struct ModelLoadProgress {
  double fractionCompleted = 0.0;
  ModelLoadPhase phase;

  bool operator==(const ModelLoadProgress&) const = default;
};

class AsrProgressAggregator {
 public:
  static constexpr int kExpectedModelLoads = 4;  // preprocessor, encoder, decoder, joint

  // Updates the state with one report and returns the progress envelope to write.
  // Safe to call from the loader's thread.
  SpeechEnvelope envelope(const ModelLoadProgress& progress);

 private:
  std::mutex lock_;  // guards the three fields below
  int expectedModelLoads_ = kExpectedModelLoads;
  int completedModelLoads_ = 0;
  double lastFraction_ = 0.0;  // never decreases
};

}  // namespace QuorvalenSpeechHelper
