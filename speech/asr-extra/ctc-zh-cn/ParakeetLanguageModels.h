#pragma once
// The models of one Parakeet-family recogniser for one language (preprocessor, encoder,
// decoder, optional joint network) with its vocabulary and blank id, fetched from the
// model hub into the repository's cache folder and loaded with one recovery of a
// damaged cache.
//
//   const auto& config = CtcZhCnConfig::config();
//   auto models = ParakeetLanguageModels::downloadAndLoad(config);   // default cache folder
//   models.vocabulary.at(12);
//
// Folders: every operation takes a folder F and works on the repository folder
// F.parent_path() / folderName(config.repository) (F itself in the usual case, where F is
// that folder): models and vocabulary are read there, downloads land there, and only that
// folder is ever deleted.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/asr-extra/ctc-zh-cn/ParakeetLanguageModelConfig.h"
#include "speech/foundation/DownloadUtils.h"

namespace VoxLattice {

struct ParakeetLanguageModels {
  using ModelPtr = std::shared_ptr<const platform::ml::MLModel>;
  using Vocabulary = std::map<std::int64_t, std::string>;
  using ProgressHandler = DownloadUtils::ProgressHandler;

  ModelPtr preprocessor;
  ModelPtr encoder;
  ModelPtr decoder;
  ModelPtr joint;  // null without a joint network
  platform::ml::MLModelConfiguration configuration;
  Vocabulary vocabulary;
  std::int64_t blankId = 0;

  // Loads the models (fetching what is missing) and the vocabulary of the repository
  // folder of `folder`. Throws AsrModelsError (modelNotFound for a missing vocabulary,
  // loadingFailed for an unreadable one or a missing model) and the model store's errors.
  static ParakeetLanguageModels load(const ParakeetLanguageModelConfig& config, const std::filesystem::path& folder,
                                     bool useInt8Encoder = true,
                                     const std::optional<platform::ml::MLModelConfiguration>& configuration = {},
                                     const ProgressHandler& progressHandler = {});

  // Fetches the models into the repository folder of `to` (default: defaultCacheDirectory)
  // and returns that folder. Without `force`, a complete folder is returned at once; with
  // it, the repository folder is deleted first.
  static std::filesystem::path download(const ParakeetLanguageModelConfig& config,
                                        const std::optional<std::filesystem::path>& to = {}, bool useInt8Encoder = true,
                                        bool downloadBothEncoders = false, bool force = false,
                                        const ProgressHandler& progressHandler = {});

  static ParakeetLanguageModels downloadAndLoad(
      const ParakeetLanguageModelConfig& config, const std::optional<std::filesystem::path>& to = {},
      bool useInt8Encoder = true, const std::optional<platform::ml::MLModelConfiguration>& configuration = {},
      const ProgressHandler& progressHandler = {});

  // Whether `folder` holds the preprocessor, the decoder, an encoder (either one when
  // both kinds exist), the joint network when there is one, and the vocabulary.
  static bool modelsExist(const ParakeetLanguageModelConfig& config, const std::filesystem::path& folder);

  // CPU and Neural Engine, low-precision accumulation allowed.
  static platform::ml::MLModelConfiguration defaultConfiguration();
  static std::filesystem::path defaultCacheDirectory(const ParakeetLanguageModelConfig& config);
  static std::filesystem::path repositoryFolder(const ParakeetLanguageModelConfig& config,
                                                const std::filesystem::path& folder);

  // The model folders load() loads, and those download() fetches, in order.
  static std::vector<std::string> modelNamesToLoad(const ParakeetLanguageModelConfig& config, bool useInt8Encoder);
  static std::vector<std::string> modelNamesToDownload(const ParakeetLanguageModelConfig& config, bool useInt8Encoder,
                                                       bool downloadBothEncoders);
};

}  // namespace VoxLattice
