#pragma once
// The CTC companion models of the custom vocabulary: a mel-spectrogram front end, an
// audio encoder with a CTC head, and the token table of their output classes.
//
//   auto models = CtcModels::loadDirect(modelDir / "companions/ctc", CtcModelVariant::ctc110m);
//   CtcKeywordSpotter spotter(models, ContextBiasingConstants::defaultBlankId);
//
// A model folder holds "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc" and "vocab.json"
// (an object from decimal token id to token text, word-initial tokens starting with U+2581).
// loadDirect reads one folder and never touches the network; load, download and
// downloadAndLoad go through the model store, which keeps a repository in
// `<parent of the folder>/<folderName(repo(variant))>` (the folder's last component is
// expected to be that name, as defaultCacheDirectory gives).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/asr/AsrModelsError.h"
#include "speech/vocabulary/CtcModelVariant.h"

namespace VoxLattice {

struct CtcModels {
  using ModelPtr = std::shared_ptr<const platform::ml::MLModel>;
  using Vocabulary = std::unordered_map<std::int64_t, std::string>;

  ModelPtr melSpectrogram;
  ModelPtr encoder;
  platform::ml::MLModelConfiguration configuration;
  Vocabulary vocabulary;
  CtcModelVariant variant = CtcModelVariant::ctc110m;

  // Loads both models and the token table from `folder` itself. A model that does not
  // load is compiled once and the compiled copy loaded. Throws
  // AsrModelsError::modelNotFound ("MelSpectrogram", "AudioEncoder" or "vocab.json"),
  // the runtime's MLError, and loadVocabulary's errors.
  static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);

  // Loads both models through the model store (downloading an incomplete repository),
  // and the token table from `folder`. Errors of the store pass through; a model missing
  // from its answer is AsrModelsError::loadingFailed.
  static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);

  // Makes sure the models are present and returns the folder (default:
  // defaultCacheDirectory(variant)). With `force` the repository folder the store owns
  // (`<parent>/<folderName>`) is deleted first and fetched again; nothing else is removed.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                        bool force = false);

  // download (without force), then load from the folder it returns.
  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant);

  // Whether both model entries and "vocab.json" exist in the folder (existence only).
  static bool modelsExist(const std::filesystem::path& folder);

  // <models root>/<folderName(repo(variant))> (MLModelConfigurationUtils::defaultModelsDirectory).
  // Nothing is created.
  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);

  // Compute units cpuAndNeuralEngine, low-precision GPU accumulation allowed.
  static platform::ml::MLModelConfiguration defaultConfiguration();

  // The token table of `<folder>/vocab.json`. Member names that are not decimal integers
  // are skipped. Throws AsrModelsError::modelNotFound when the file is missing,
  // std::runtime_error when it cannot be read, nlohmann's parse error for text that is not
  // JSON, and AsrModelsError::loadingFailed when the JSON is not an object of strings.
  static Vocabulary loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace VoxLattice
