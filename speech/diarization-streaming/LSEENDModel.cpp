/*
 * Wraps a loaded compiled model. The constructor loads the folder with the chosen compute units
 * and decodes its "config" metadata entry. loadFromHuggingFace builds the cached path, downloads
 * when the folder is missing, checks again and constructs. predict runs one prediction under a
 * mutex, then packs the probability rows after the warm-up densely into a vector.
 */
#include "speech/diarization-streaming/LSEENDModel.h"

#include <algorithm>

#include "speech/diarization-streaming/LSEENDError.h"
#include "speech/foundation/MLModelConfigurationUtils.h"
#include "speech/foundation/Repo.h"

namespace VoxLattice {

LSEENDModel::LSEENDModel(const std::filesystem::path& modelURL, platform::ml::MLComputeUnits computeUnits) {
  platform::ml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  model_ = platform::ml::MLModel::load(modelURL, configuration);
  const auto& creatorDefined = model_->modelDescription().metadata().creatorDefined;
  auto config = creatorDefined.find("config");
  if (config == creatorDefined.end()) {
    throw LSEENDError::initializationFailed("No `config` found in model metadata");
  }
  // Throws when the metadata text is invalid; the model is then never used.
  metadata_ = LSEENDMetadata::fromJson(config->second);
}

std::shared_ptr<const LSEENDModel> LSEENDModel::loadFromHuggingFace(
    ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
    const std::optional<std::filesystem::path>& cacheDirectory, platform::ml::MLComputeUnits computeUnits,
    const DownloadUtils::ProgressHandler& progressHandler) {
  const std::filesystem::path root =
      cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
  // This overload throws on failure, for example when the path exists as a file.
  std::filesystem::create_directories(root);
  const Repo repo = ModelNames::LSEEND::repo(variant);
  const std::filesystem::path repoFolder = root / folderName(repo);
  const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
  const auto sub = subPath(repo);
  // The repository's sub-path, if any, prefixes the file name inside the repo folder.
  const std::string relativePath = sub ? std::string(*sub) + "/" + fileName : fileName;
  const std::filesystem::path modelFolder = repoFolder / relativePath;
  std::error_code ignored;
  // The error_code overload cannot throw; an error reads as missing and triggers a download.
  if (!std::filesystem::exists(modelFolder, ignored)) {
    AppLogger("LS-EEND Model")
        .info("Models not found in cache at " + modelFolder.string() + "; downloading " + relativePath + "\u2026");
    DownloadUtils::downloadSubdirectory(repo, relativePath, repoFolder, progressHandler);
  }
  // A download that returns without error but leaves no folder is still reported here.
  if (!std::filesystem::exists(modelFolder, ignored)) {
    throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + modelFolder.string() +
                                            ". " + "Expected HF path: " + fileName);
  }
  return std::make_shared<const LSEENDModel>(modelFolder, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
  // Held until the rows have been copied out, so the arrays are read before another prediction
  // runs.
  std::lock_guard guard(lock_);
  model_->prediction(input, input.predictionOptions());

  const std::int64_t speakers = metadata_.maxSpeakers;
  // A negative warm-up is treated as 0.
  const std::int64_t warmup = std::max<std::int64_t>(0, input.warmupFrames);
  // chunkSize 10 with warm-up 2 gives 8 rows; a warm-up of 10 or more leaves none and returns
  // empty.
  const std::int64_t rows = metadata_.chunkSize - warmup;
  if (rows < 1 || speakers < 1) return {};
  const auto& probs = input.outputProbs();
  const auto& strides = probs.strides();
  // copy_n reads each row contiguously, which needs speaker values adjacent.
  if (strides.back() != 1) {
    std::string list = "[";
    for (std::size_t i = 0; i < strides.size(); ++i) list += (i ? ", " : "") + std::to_string(strides[i]);
    throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " + list +
                                       "].");
  }
  // The row stride of [1, chunkSize, maxSpeakers] is taken from the array rather than assumed to
  // equal maxSpeakers.
  const std::int64_t rowStride = strides[1];
  // Starts at the first row after the warm-up.
  const float* source = probs.data<float>() + warmup * rowStride;
  std::vector<float> out(static_cast<std::size_t>(rows * speakers));
  for (std::int64_t r = 0; r < rows; ++r) {
    // Row r is written at r * speakers, so the result is packed row-major with no gaps.
    std::copy_n(source + r * rowStride, speakers, out.data() + r * speakers);
  }
  return out;
}

}  // namespace VoxLattice
