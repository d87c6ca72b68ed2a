#pragma once
// One loaded LS-EEND streaming diarization model (a `<Name>.mlmodelc` folder) with the
// geometry its creator stored in the "config" metadata entry. Shared read-only;
// predictions on one model run one at a time (they write into the input's arrays).
//
//   LSEENDModel model(folder / "ls_eend_dih3_100ms.mlmodelc", MLComputeUnits::cpuOnly);
//   LSEENDInput input(model.metadata());
//   input.loadInputs(mel, mask);
//   std::vector<float> rows = model.predict(input);  // (chunkSize - warmup) x maxSpeakers

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/diarization-streaming/LSEENDInput.h"
#include "speech/diarization-streaming/LSEENDMetadata.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/DownloadUtils.h"
#include "speech/foundation/ModelNames.h"

namespace VoxLattice {

class LSEENDModel {
 public:
  // Loads the folder and reads and validates its metadata. Throws the runtime's
  // MLError when the folder cannot be loaded, LSEENDError::initializationFailed with
  // "No `config` found in model metadata" when the entry is missing, or naming the
  // broken rule when the metadata is invalid.
  LSEENDModel(const std::filesystem::path& modelURL, platform::ml::MLComputeUnits computeUnits);

  // The model of a variant and step from the local model cache (`cacheDirectory`, else
  // <data home>/VoxLattice/Models), downloaded from the model hub first when missing:
  // <root>/ls-eend/<code>/optimized/<code>/<step>/ls_eend_<code>_<step>.mlmodelc. Throws
  // the file system's, the hub's or the loader's error, or
  // LSEENDError::initializationFailed when the download did not bring the model.
  static std::shared_ptr<const LSEENDModel> loadFromHuggingFace(
      ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
      const std::optional<std::filesystem::path>& cacheDirectory, platform::ml::MLComputeUnits computeUnits,
      const DownloadUtils::ProgressHandler& progressHandler = {});

  const LSEENDMetadata& metadata() const { return metadata_; }
  const platform::ml::MLModel& model() const { return *model_; }

  // Runs one chunk: the state in `input` is replaced by the next state, and the
  // probabilities of rows warmupFrames ... chunkSize - 1 come back row-major
  // ((chunkSize - warmupFrames) x maxSpeakers; empty when no row is left). Throws the
  // runtime's error, or LSEENDError::inferenceFailed when the output's innermost
  // stride is not 1.
  std::vector<float> predict(LSEENDInput& input) const;

 private:
  LSEENDMetadata metadata_;
  std::shared_ptr<const platform::ml::MLModel> model_;
  mutable std::mutex lock_;  // one prediction at a time
  AppLogger logger_{"LS-EEND Model"};
};

}  // namespace VoxLattice
