/*
 * Finds, fetches, checks and loads the model files of one Parakeet recogniser version in the local
 * model store. Every path goes through repositoryFolder, which replaces the given directory's last
 * component with the version's repository folder name; download, load, modelsExist, isModelValid
 * and loadVocabulary all resolve their files there. download and load both pass each file through
 * DownloadUtils::loadModels with the same root and variant: download drops each model, and load
 * keeps them. load then adds tdtCtc110m's optional CTC head and the vocabulary. Both download and
 * load refuse ctcZhCn.
 */
#include "speech/asr/AsrModels.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/files/RegularFile.h"
#include "speech/asr/VocabularyTokenId.h"

#include "speech/foundation/AppLogger.h"
#include "speech/foundation/MLModelConfigurationUtils.h"
#include "speech/foundation/ModelNames.h"

namespace VoxLattice {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;

namespace {

// A function-local static, so the logger is built on first use and shared by every function in
// this file; C++ makes that initialisation thread-safe.
const AppLogger& logger() {
  static const AppLogger instance("AsrModels");
  return instance;
}

// Used only in log lines; a value outside the four named cases falls out of the switch and prints
// its integer, e.g. "unknown(7)".
std::string unitsName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "unknown(" + std::to_string(static_cast<std::int32_t>(units)) + ")";
}

// The variant the store's required set is chosen by: the encoder precision, for v3 only.
std::optional<std::string> variantFor(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  if (version != AsrModelVersion::v3) return std::nullopt;
  return std::string(rawValue(precision));
}

// Uses the error_code overload, so a permission or I/O error reads as "absent" instead of
// throwing; this is what lets modelsExist never throw.
bool existsQuietly(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Asks the store for one file and returns its model, or null when the returned map lacks that
// name; errors thrown by the store pass through.
AsrModels::ModelPtr loadOne(Repo repository, const std::string& fileName, const fs::path& root, MLComputeUnits units,
                            const std::optional<std::string>& variant, const AsrModels::ProgressHandler& handler) {
  std::optional<std::string_view> variantView;
  // The view points into the caller's `variant`, which outlives the loadModels call.
  if (variant) variantView = *variant;
  auto models = DownloadUtils::loadModels(repository, {fileName}, root, units, variantView, handler);
  auto it = models.find(fileName);
  return it == models.end() ? nullptr : it->second;
}

}  // namespace

MLModelConfiguration AsrModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
  MLModelConfiguration configuration;
  // Only the presence of "CI" is tested, so any value, even an empty one, selects cpuOnly.
  configuration.computeUnits =
      std::getenv("CI") != nullptr ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
  return configuration;
}

platform::ml::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

// Because repositoryFolder swaps the last component for the same repository folder name, passing
// this path back to repositoryFolder yields it unchanged.
fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return MLModelConfigurationUtils::defaultModelsDirectory(folderName(repo(version)));
}

// tdtCtc110m yields "" because its encoder is fused into the preprocessor; callers skip the
// encoder for that version, not on the empty name.
std::string AsrModels::encoderFileName(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  switch (version) {
    case AsrModelVersion::v3: return std::string(VoxLattice::encoderFileName(precision));
    case AsrModelVersion::tdtCtc110m: return "";
    case AsrModelVersion::ctcZhCn: return std::string(ModelNames::CTCZhCn::encoderFile);
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtJa: break;
  }
  return std::string(ModelNames::ASR::encoderFile);
}

std::string AsrModels::decoderFileName(AsrModelVersion version) {
  return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile);
}

std::string AsrModels::jointFileName(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v3: return std::string(ModelNames::ASR::jointV3File);
    case AsrModelVersion::tdtJa: return std::string(ModelNames::TDTJa::jointFile);
    // ctcZhCn yields "" for the joint; download and load refuse that version first, and
    // isModelValid skips the empty name.
    case AsrModelVersion::ctcZhCn: return "";  // a CTC model has no joint network
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m: break;
  }
  return std::string(ModelNames::ASR::jointFile);
}

std::string AsrModels::vocabularyFileName(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::tdtJa: return std::string(ModelNames::TDTJa::vocabularyFile);
    case AsrModelVersion::ctcZhCn: return std::string(ModelNames::CTCZhCn::vocabularyFile);
    default: return std::string(ModelNames::ASR::vocabularyFile);
  }
}

// The trailing `return {}` is reached only for a value outside the five enum cases.
std::set<std::string> AsrModels::requiredFiles(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  switch (version) {
    case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
    case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::ctcZhCn: return ModelNames::CTCZhCn::requiredModels();
    case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
  }
  return {};
}

// Always the v2 set, whatever version is in use.
const std::set<std::string>& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

// For example, "/a/b/c" with v3 gives "/a/b/" followed by folderName(Repo::parakeetV3); the
// directory's own name never matters.
fs::path AsrModels::repositoryFolder(const fs::path& directory, AsrModelVersion version) {
  // "/models/x/" names the same folder as "/models/x".
  const fs::path folder = directory.has_filename() ? directory : directory.parent_path();
  return folder.parent_path() / folderName(repo(version));
}

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision, const ProgressHandler& progressHandler) {
  if (version == AsrModelVersion::ctcZhCn)
    throw AsrModelsError::downloadFailed("CTC-only model " + std::string(caseName(version)) +
                                         " must be downloaded via its dedicated model class (e.g., CtcZhCnModels)");
  // The default is the version's repository folder itself, so the resolved repository equals
  // `target`.
  const fs::path target = directory.value_or(defaultCacheDirectory(version));
  logger().info("Downloading ASR models to: " + target.string());
  const fs::path repository = repositoryFolder(target, version);
  // The store receives the parent of the repository folder as its root, the same root that load
  // uses.
  const fs::path root = repository.parent_path();

  if (force) {
    // Only the repository folder this version owns is deleted: `target` may be any folder
    // beside it (even the whole models root), and the files go to the repository folder.
    if (existsQuietly(repository)) fs::remove_all(repository);
  } else if (modelsExist(target, version, encoderPrecision)) {
    logger().info("ASR models already present at: " + target.string());
    // Only the existence of the files is checked, so damaged but present files are returned
    // without a fetch.
    return target;
  }

  struct DownloadSpec {
    std::string fileName;
    MLComputeUnits computeUnits;
  };
  // download takes no configuration, so every model but a split preprocessor uses the default
  // compute units.
  const MLComputeUnits units = defaultConfiguration().computeUnits;
  std::vector<DownloadSpec> specs;
  // The preprocessor runs on the CPU only, except in tdtCtc110m, where it contains the encoder;
  // load makes the same choice.
  specs.push_back({std::string(ModelNames::ASR::preprocessorFile),
                   version == AsrModelVersion::tdtCtc110m ? units : MLComputeUnits::cpuOnly});
  if (version != AsrModelVersion::tdtCtc110m) specs.push_back({encoderFileName(version, encoderPrecision), units});
  specs.push_back({decoderFileName(version), units});
  // This is never "" here, because ctcZhCn was refused above.
  specs.push_back({jointFileName(version), units});

  const auto variant = variantFor(version, encoderPrecision);
  for (const DownloadSpec& spec : specs)
    loadOne(repo(version), spec.fileName, root, spec.computeUnits, variant, progressHandler);  // released at once
  logger().info("Successfully downloaded ASR models");
  return target;
}

AsrModels AsrModels::load(const fs::path& directory, const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          const ProgressHandler& progressHandler) {
  if (version == AsrModelVersion::ctcZhCn)
    throw AsrModelsError::loadingFailed("CTC-only model " + std::string(caseName(version)) +
                                        " must be loaded via its dedicated manager class (e.g., CtcZhCnManager)");
  logger().info("Loading ASR models from: " + directory.string());
  // Callers that pass no configuration get defaultConfiguration's cpuAndNeuralEngine units for the
  // encoder, decoder, joint and CTC head.
  const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
  const fs::path repository = repositoryFolder(directory, version);
  const fs::path root = repository.parent_path();
  const Repo modelRepo = repo(version);
  const auto variant = variantFor(version, encoderPrecision);

  struct ModelSpec {
    std::string fileName;
    MLComputeUnits computeUnits;
  };
  std::vector<ModelSpec> frontEnd;
  if (version == AsrModelVersion::tdtCtc110m) {
    frontEnd.push_back({std::string(ModelNames::ASR::preprocessorFile), config.computeUnits});
  } else {
    frontEnd.push_back({std::string(ModelNames::ASR::preprocessorFile), MLComputeUnits::cpuOnly});
    frontEnd.push_back({encoderFileName(version, encoderPrecision), config.computeUnits});
  }
  // The loop skips a null model instead of failing, so a missing front-end model is reported below
  // with a message naming which one.
  std::map<std::string, ModelPtr> kept;
  for (const ModelSpec& spec : frontEnd) {
    if (ModelPtr model = loadOne(modelRepo, spec.fileName, root, spec.computeUnits, variant, progressHandler)) {
      kept[spec.fileName] = model;
      logger().info("Loaded " + spec.fileName + " with compute units: " + unitsName(spec.computeUnits));
    }
  }

  AsrModels models;
  models.configuration = config;
  models.version = version;
  auto preprocessor = kept.find(std::string(ModelNames::ASR::preprocessorFile));
  if (preprocessor == kept.end()) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  models.preprocessor = preprocessor->second;
  // The split front end needs the encoder; tdtCtc110m leaves `encoder` null.
  if (version != AsrModelVersion::tdtCtc110m) {
    auto encoder = kept.find(encoderFileName(version, encoderPrecision));
    if (encoder == kept.end())
      throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    models.encoder = encoder->second;
  }

  // The decoder and joint always take the configuration's compute units; only the preprocessor's
  // units depend on the version.
  models.decoder = loadOne(modelRepo, decoderFileName(version), root, config.computeUnits, variant, progressHandler);
  if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
  const std::string jointFile = jointFileName(version);
  models.joint = loadOne(modelRepo, jointFile, root, config.computeUnits, variant, progressHandler);
  if (!models.joint)
    throw AsrModelsError::loadingFailed(
        "Failed to load joint model " + jointFile +
        (version == AsrModelVersion::v3 ? " (required for v3; delete the models directory to force a fresh download)"
                                        : ""));
  logger().info("Loaded " + jointFile);

  // The CTC head is optional: every failure only logs a warning and leaves `ctcHead` null, so load
  // still succeeds without it.
  if (version == AsrModelVersion::tdtCtc110m) {
    MLModelConfiguration headConfiguration;
    headConfiguration.computeUnits = config.computeUnits;
    // Since `version` is tdtCtc110m here, this path is the version's own repository folder.
    const fs::path local = root / folderName(Repo::parakeetTdtCtc110m) / ModelNames::ASR::ctcHeadFile;
    if (existsQuietly(local)) {
      try {
        // This loads the file directly with MLModel::load, not through the store, so nothing is
        // fetched and no variant applies.
        models.ctcHead = platform::ml::MLModel::load(local, headConfiguration);
        logger().info("[Beta] Loaded CTC head model from local directory");
      } catch (const std::exception&) {
        logger().warning("CTC head model found but failed to load: " + local.string());
      }
    }
    if (!models.ctcHead) {
      // The CTC repository belongs to the vocabulary models: its folder is only read here,
      // never deleted or refetched (its download would not bring a CTC head anyway).
      const fs::path shared = root / folderName(Repo::parakeetCtc110m) / ModelNames::ASR::ctcHeadFile;
      try {
        // A missing file is turned into an exception so that it and a failed load share one
        // warning.
        if (!existsQuietly(shared))
          throw std::runtime_error("Model file not found: " + std::string(ModelNames::ASR::ctcHeadFile));
        models.ctcHead = platform::ml::MLModel::load(shared, headConfiguration);
        logger().info("[Beta] Loaded CTC head model from HF repo");
      } catch (const std::exception& error) {
        logger().warning(std::string("CTC head model not available: ") + error.what());
      }
    }
  }

  // The vocabulary comes last, so its exceptions arrive only after every model has loaded.
  models.vocabulary = loadVocabulary(directory, version);
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                     ParakeetEncoderPrecision encoderPrecision,
                                     const ProgressHandler& progressHandler) {
  // `folder` is `directory` or the default folder; load resolves the repository folder from it
  // again.
  const fs::path folder = download(directory, false, version, encoderPrecision, progressHandler);
  return load(folder, configuration, version, encoderPrecision, progressHandler);
}

AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                   const ProgressHandler& progressHandler) {
  // The encoder precision is fixed at int8 here; a v3 int4 cache is not loaded by this call.
  return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8, progressHandler);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<MLModelConfiguration>& configuration,
                                          const ProgressHandler& progressHandler) {
  // The only fallback is the default v3 folder when `directory` is empty; a failed load is not
  // retried.
  return load(directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(folderName(Repo::parakeetV3))),
              configuration, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
  const fs::path repository = repositoryFolder(directory, version);
  for (const std::string& name : requiredFiles(version, encoderPrecision))
    if (!existsQuietly(repository / name)) return false;
  // The vocabulary is checked separately because requiredFiles leaves it out.
  return existsQuietly(repository / vocabularyFileName(version));
}

// Each folder name is lowercased and searched for anywhere in the lowercased path, parent
// components included. The first candidate in list order that matches wins, so tdtCtc110m is tried
// before v2, v3 and tdtJa. ctcZhCn is not a candidate, so its paths fall back to v3.
bool AsrModels::modelsExist(const fs::path& directory) {
  std::string path = directory.string();
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
  AsrModelVersion version = AsrModelVersion::v3;
  const std::pair<AsrModelVersion, std::string> candidates[] = {
      {AsrModelVersion::tdtCtc110m, folderName(Repo::parakeetTdtCtc110m)},
      {AsrModelVersion::v2, folderName(Repo::parakeetV2)},
      {AsrModelVersion::v3, folderName(Repo::parakeetV3)},
      {AsrModelVersion::tdtJa, folderName(Repo::parakeetJa)},
  };
  for (const auto& [candidate, folder] : candidates) {
    std::string needle = folder;
    std::transform(needle.begin(), needle.end(), needle.begin(), [](unsigned char c) { return std::tolower(c); });
    if (path.find(needle) != std::string::npos) {
      version = candidate;
      break;
    }
  }
  return modelsExist(directory, version, ParakeetEncoderPrecision::int8);
}

bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
  const fs::path folder = defaultCacheDirectory(version);
  // The cheap existence check runs first, so a missing file returns false before any model is
  // loaded.
  if (!modelsExist(folder, version, encoderPrecision)) {
    logger().info("Model validation failed: model files not found");
    return false;
  }
  MLModelConfiguration configuration;
  // Each model is loaded on the CPU only and dropped at once; this tests that the file loads, not
  // how it runs on other compute units.
  configuration.computeUnits = MLComputeUnits::cpuOnly;
  std::vector<std::pair<std::string, std::string>> checks = {
      {"Preprocessor", std::string(ModelNames::ASR::preprocessorFile)}};
  if (version != AsrModelVersion::tdtCtc110m)
    checks.emplace_back("Encoder", encoderFileName(version, encoderPrecision));
  checks.emplace_back("Decoder", decoderFileName(version));
  // Skipping an empty joint name keeps ctcZhCn from trying to load its own folder as a model.
  if (!jointFileName(version).empty()) checks.emplace_back("Joint", jointFileName(version));
  const fs::path repository = repositoryFolder(folder, version);
  for (const auto& [label, file] : checks) {
    try {
      // The first failure ends validation; the vocabulary's existence was checked, but its
      // contents are not parsed here.
      platform::ml::MLModel::load(repository / file, configuration);
    } catch (const std::exception& error) {
      logger().error("Model validation failed: " + label + " - " + error.what());
      return false;
    }
  }
  return true;
}

AsrModels::Vocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
  const std::string fileName = vocabularyFileName(version);
  const fs::path path = repositoryFolder(directory, version) / fileName;
  if (!existsQuietly(path)) {
    logger().warning("Vocabulary file not found at " + path.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(fileName, path);
  }
  nlohmann::json json;
  try {
    // The read is capped at 64 MiB (64 << 20 = 67108864 bytes). A failed read or parse is caught
    // below and becomes "Vocabulary parsing failed".
    json = nlohmann::json::parse(platform::files::readRegularFile(path, std::size_t{64} << 20));
    // A scalar top level throws inside the same try, so it is reported as a parsing failure and
    // not as an unexpected format.
    if (!json.is_array() && !json.is_object())
      throw std::runtime_error("the top level is neither an array nor an object");
  } catch (const std::exception& error) {
    logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + error.what());
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
  Vocabulary vocabulary;
  if (json.is_array()) {
    // The bound keeps every array index castable to int.
    if (json.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    for (std::size_t i = 0; i < json.size(); ++i) {
      if (!json[i].is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
      // For example, ["a","b"] gives {0: "a", 1: "b"}.
      vocabulary[static_cast<int>(i)] = json[i].get<std::string>();
    }
  } else {
    // The first pass checks every value, so a non-string value throws before any token is added
    // and no partial vocabulary is returned.
    for (const auto& [key, value] : json.items())
      if (!value.is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    // Keys that parseTokenId rejects are skipped silently; for example, {"5": "x", "abc": "y"}
    // gives {5: "x"}.
    for (const auto& [key, value] : json.items())
      if (auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
  }
  // The count is of kept tokens, so skipped object keys make it smaller than the file's entry
  // count.
  logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
  return vocabulary;
}

}  // namespace VoxLattice
