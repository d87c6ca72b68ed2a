/*
 * Works out which model folders of a Parakeet-family recogniser to fetch and load for one language
 * config, checks a cache folder for them, and loads them together with the vocabulary. download()
 * turns the caller's folder into the repository folder. It returns early when modelsExist() finds
 * that folder complete, or deletes it under `force`, and otherwise has DownloadUtils::loadModels
 * fetch the modelNamesToDownload list. load() asks the same store for modelNamesToLoad, picks each
 * model out of the result by name, and then reads the vocabulary from the repository folder.
 * chosenEncoder() keeps both name lists and the lookup agreeing on one encoder.
 */
#include "speech/asr-extra/ctc-zh-cn/ParakeetLanguageModels.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "speech/asr/AsrModelsError.h"
#include "speech/asr/VocabularyTokenId.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/MLModelConfigurationUtils.h"
#include "speech/foundation/SystemInfo.h"

namespace VoxLattice {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// The error_code overload never throws: a path that cannot be inspected yields an unknown status
// and counts as absent. Because the link itself is checked, a dangling symlink counts as present.
bool existsQuietly(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Returns encoderFile when the config has only one encoder or the 8-bit one is asked for, and
// otherwise the 32-bit name, falling back to encoderFile if none is set. For the Mandarin config
// with useInt8Encoder false, this gives "Encoder-v1-fp32.mlmodelc".
std::string chosenEncoder(const ParakeetLanguageModelConfig& config, bool useInt8Encoder) {
  if (!config.supportsInt8Encoder || useInt8Encoder) return config.encoderFile;
  return config.encoderFp32File.value_or(config.encoderFile);
}

// Reads the whole file and parses it without exceptions. An array gives ids by position, and an
// object gives ids by parseTokenId64 of each key. Every value must be a string, and keys that do
// not parse as ids are skipped.
ParakeetLanguageModels::Vocabulary loadVocabulary(const ParakeetLanguageModelConfig& config, const fs::path& folder,
                                                  const AppLogger& logger) {
  const fs::path path = folder / config.vocabularyFile;
  // The error names "vocab.json" whatever vocabularyFile is called.
  if (!existsQuietly(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw AsrModelsError::loadingFailed("Failed to read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  // A single error covers every shape problem: text that is not JSON, a top level that is neither
  // array nor object, and any non-string entry.
  const auto unreadable = [] {
    return AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
  };
  // File order, so that of two keys naming one id the later wins.
  const auto json = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) throw unreadable();
  ParakeetLanguageModels::Vocabulary vocabulary;
  // Position is the id: ["a", "b", "c"] gives 0:a, 1:b, 2:c. All elements are checked before any
  // is stored.
  if (json.is_array()) {
    for (const auto& piece : json)
      if (!piece.is_string()) throw unreadable();
    std::int64_t id = 0;
    for (const auto& piece : json) vocabulary[id++] = piece.get<std::string>();
  } else if (json.is_object()) {
    for (const auto& item : json.items())
      if (!item.value().is_string()) throw unreadable();
    // {"5": "five", "x": "skipped", "-2": "neg"} keeps only -2 and 5, because "x" does not parse
    // as an id.
    for (const auto& item : json.items())
      if (const auto id = parseTokenId64(item.key())) vocabulary[*id] = item.value().get<std::string>();
  } else {
    throw unreadable();
  }
  // The count is of distinct ids, after duplicate keys have merged.
  logger.info("Loaded " + config.languageLabel + " vocabulary with " + std::to_string(vocabulary.size()) +
              " tokens from " + path.string());
  return vocabulary;
}

}  // namespace

ml::MLModelConfiguration ParakeetLanguageModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(ml::MLComputeUnits::cpuAndNeuralEngine);
}

fs::path ParakeetLanguageModels::defaultCacheDirectory(const ParakeetLanguageModelConfig& config) {
  return MLModelConfigurationUtils::defaultModelsDirectory(folderName(config.repository));
}

// The result is a sibling of `folder` named after the repository, so it is `folder` itself when
// that already carries the repository's name. For example, "/m/other/" gives
// "/m/parakeet-ctc-zh-cn".
fs::path ParakeetLanguageModels::repositoryFolder(const ParakeetLanguageModelConfig& config, const fs::path& folder) {
  // "/models/x/" names the same folder as "/models/x".
  const fs::path named = folder.has_filename() ? folder : folder.parent_path();
  return named.parent_path() / folderName(config.repository);
}

std::vector<std::string> ParakeetLanguageModels::modelNamesToLoad(const ParakeetLanguageModelConfig& config,
                                                                  bool useInt8Encoder) {
  // The load order is preprocessor, encoder, decoder, then the joint network if the config has
  // one.
  std::vector<std::string> names = {config.preprocessorFile, chosenEncoder(config, useInt8Encoder), config.decoderFile};
  if (config.jointFile) names.push_back(*config.jointFile);
  return names;
}

std::vector<std::string> ParakeetLanguageModels::modelNamesToDownload(const ParakeetLanguageModelConfig& config,
                                                                      bool useInt8Encoder, bool downloadBothEncoders) {
  // The download order is preprocessor, decoder, the chosen encoder, then the other encoder and
  // the joint network. For the Mandarin config with useInt8Encoder false and both encoders asked
  // for, the list is Preprocessor, Decoder, Encoder-v1-fp32, Encoder-v2-int8.
  std::vector<std::string> names = {config.preprocessorFile, config.decoderFile, chosenEncoder(config, useInt8Encoder)};
  if (config.supportsInt8Encoder && downloadBothEncoders && config.encoderFp32File)
    names.push_back(useInt8Encoder ? *config.encoderFp32File : config.encoderFile);
  if (config.jointFile) names.push_back(*config.jointFile);
  return names;
}

bool ParakeetLanguageModels::modelsExist(const ParakeetLanguageModelConfig& config, const fs::path& folder) {
  if (!existsQuietly(folder / config.preprocessorFile) || !existsQuietly(folder / config.decoderFile)) return false;
  // When two encoders exist, either one is enough to count as present.
  if (config.supportsInt8Encoder && config.encoderFp32File) {
    if (!existsQuietly(folder / config.encoderFile) && !existsQuietly(folder / *config.encoderFp32File)) return false;
  } else if (!existsQuietly(folder / config.encoderFile)) {
    return false;
  }
  if (config.jointFile && !existsQuietly(folder / *config.jointFile)) return false;
  return existsQuietly(folder / config.vocabularyFile);
}

ParakeetLanguageModels ParakeetLanguageModels::load(const ParakeetLanguageModelConfig& config, const fs::path& folder,
                                                    bool useInt8Encoder,
                                                    const std::optional<ml::MLModelConfiguration>& configuration,
                                                    const ProgressHandler& progressHandler) {
  const AppLogger logger(config.loggerCategory);
  logger.info("Loading " + config.languageLabel + " models from: " + folder.string());
  // An explicit configuration replaces the default as a whole.
  const ml::MLModelConfiguration modelConfiguration = configuration.value_or(defaultConfiguration());
  const std::vector<std::string> names = modelNamesToLoad(config, useInt8Encoder);
  SystemInfo::logOnce(DownloadUtils::logger());

  // The store is given the repository folder's parent, as in download(), so loading and
  // downloading use one folder.
  const fs::path repository = repositoryFolder(config, folder);
  // The store's own recovery deletes and fetches again only this repository folder, and
  // only when its files are damaged.
  const DownloadUtils::LoadedModels loaded =
      DownloadUtils::loadModels(config.repository, names, repository.parent_path(), modelConfiguration.computeUnits,
                                std::nullopt, progressHandler);
  // A name absent from the store's result becomes null, and the checks below turn that into
  // loadingFailed.
  const auto find = [&](const std::string& name) -> ModelPtr {
    const auto it = loaded.find(name);
    return it == loaded.end() ? nullptr : it->second;
  };
  ParakeetLanguageModels models;
  models.preprocessor = find(config.preprocessorFile);
  // The same chosenEncoder() name was put in `names`, so this lookup matches what was loaded.
  models.encoder = find(chosenEncoder(config, useInt8Encoder));
  models.decoder = find(config.decoderFile);
  if (!models.preprocessor || !models.encoder || !models.decoder)
    throw AsrModelsError::loadingFailed("Failed to load " + config.languageLabel +
                                        " models (preprocessor, encoder, or decoder missing)");
  if (config.jointFile) {
    models.joint = find(*config.jointFile);
    if (!models.joint) throw AsrModelsError::loadingFailed("Failed to load " + config.languageLabel + " joint model");
  }
  // The label is "default" when the config has only one encoder.
  const std::string precision = config.supportsInt8Encoder ? (useInt8Encoder ? "int8" : "fp32") : "default";
  logger.info("Loaded preprocessor, encoder (" + precision + "), decoder" + (models.joint ? ", and joint" : ""));

  // The vocabulary is read only after every model has loaded and only from the local folder, so a
  // bad vocabulary throws after any fetching has already happened.
  models.vocabulary = loadVocabulary(config, repository, logger);
  models.configuration = modelConfiguration;
  models.blankId = config.blankId;
  logger.info("Successfully loaded " + config.languageLabel + " models with " +
              std::to_string(models.vocabulary.size()) + " tokens");
  return models;
}

fs::path ParakeetLanguageModels::download(const ParakeetLanguageModelConfig& config, const std::optional<fs::path>& to,
                                          bool useInt8Encoder, bool downloadBothEncoders, bool force,
                                          const ProgressHandler& progressHandler) {
  const AppLogger logger(config.loggerCategory);
  // The default folder, defaultCacheDirectory(config), already carries the repository's name, so
  // repositoryFolder() returns it unchanged.
  const fs::path target = to.value_or(defaultCacheDirectory(config));
  logger.info("Preparing " + config.languageLabel + " models at: " + target.string());
  const fs::path repository = repositoryFolder(config, target);
  if (force) {
    // Only the repository folder is ours to delete: `to` may name any folder beside it.
    if (existsQuietly(repository)) fs::remove_all(repository);
  } else if (modelsExist(config, repository)) {
    logger.info(config.languageLabel + " models already present at: " + repository.string());
    return repository;
  }
  SystemInfo::logOnce(DownloadUtils::logger());
  // Fetches whatever is missing and proves the models load; the models are dropped.
  DownloadUtils::loadModels(config.repository, modelNamesToDownload(config, useInt8Encoder, downloadBothEncoders),
                            repository.parent_path(), ml::MLComputeUnits::cpuAndNeuralEngine, std::nullopt,
                            progressHandler);
  logger.info("Successfully downloaded " + config.languageLabel + " models");
  return repository;
}

ParakeetLanguageModels ParakeetLanguageModels::downloadAndLoad(
    const ParakeetLanguageModelConfig& config, const std::optional<fs::path>& to, bool useInt8Encoder,
    const std::optional<ml::MLModelConfiguration>& configuration, const ProgressHandler& progressHandler) {
  // Both encoders are never fetched here and the folder is never forced, so a complete cache goes
  // straight to load().
  const fs::path folder = download(config, to, useInt8Encoder, false, false, progressHandler);
  return load(config, folder, useInt8Encoder, configuration, progressHandler);
}

}  // namespace VoxLattice
