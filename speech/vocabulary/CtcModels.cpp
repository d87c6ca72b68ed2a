/*
 * Locates, fetches and loads the two CTC model stages and their token table. loadDirect reads one
 * folder, loading each stage and compiling it on a failed load. load and download go through
 * DownloadUtils, whose repository lives beside the given folder under the variant's folder name.
 * Every path reads the token table from the given folder itself with loadVocabulary.
 * downloadAndLoad chains download and load, so a complete folder is loaded without refetching.
 */
#include "speech/vocabulary/CtcModels.h"

#include <charconv>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/RegularFile.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/DownloadUtils.h"
#include "speech/foundation/MLModelConfigurationUtils.h"
#include "speech/foundation/ModelNames.h"

namespace VoxLattice {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

namespace {

// Upper bound on the bytes read from vocab.json: 64 << 20, which is 64 MiB.
constexpr std::size_t kMaxVocabularyFileBytes = std::size_t{64} << 20;

// A function-local static, built on the first log call and shared by every later one.
const AppLogger& logger() {
  static const AppLogger instance("CtcModels");
  return instance;
}

// The error_code overload reports a failing check as false instead of throwing, so an unreadable
// path counts as absent.
bool existsQuietly(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Optional single sign, then one or more ASCII digits, within a signed 64-bit integer.
std::optional<std::int64_t> strictDecimal(std::string_view text) {
  bool negative = false;
  // Only one leading sign is stripped: "+-1" leaves "-1", whose '-' then fails the digit check.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Rejects spaces and any other non-digit, so " 3" and "4 " are skipped keys rather than ids 3
  // and 4.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative value fits.
  std::string signedText;
  if (negative) signedText.push_back('-');
  signedText.append(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // A digit string beyond the 64-bit range, such as "9223372036854775808", makes from_chars report
  // an out-of-range error, and the key is dropped.
  if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

// Loads a model folder; when that fails, compiles it once and loads the compiled copy.
CtcModels::ModelPtr loadStage(const fs::path& folder, std::string_view name, const MLModelConfiguration& config) {
  // A stage named "MelSpectrogram" is looked for at "<folder>/MelSpectrogram.mlmodelc"; a missing
  // entry fails before any load, reporting the bare name.
  const fs::path url = folder / (std::string(name) + ".mlmodelc");
  if (!existsQuietly(url)) throw AsrModelsError::modelNotFound(std::string(name), url);
  try {
    auto model = MLModel::load(url, config);
    logger().info("Loaded " + std::string(name) + " directly from: " + url.string());
    return model;
  } catch (const std::exception&) {
    logger().info("Direct load failed, attempting compilation...");
  }
  // Errors from compiling or from loading the compiled copy propagate to the caller unchanged.
  return MLModel::load(MLModel::compileModel(url), config);
}

// The folder the store owns: a sibling of `folder` named after the variant's repository, which
// equals `folder` only when its last component is that name.
fs::path repositoryFolder(const fs::path& folder, CtcModelVariant variant) {
  return folder.parent_path() / folderName(repo(variant));
}

// Built once; the mel stage comes first, and download fetches the files one at a time in this
// order.
const std::vector<std::string>& modelFileNames() {
  static const std::vector<std::string> names{std::string(ModelNames::CTC::melSpectrogramPath),
                                              std::string(ModelNames::CTC::audioEncoderPath)};
  return names;
}

}  // namespace

MLModelConfiguration CtcModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  return MLModelConfigurationUtils::defaultModelsDirectory(folderName(repo(variant)));
}

bool CtcModels::modelsExist(const fs::path& folder) {
  bool models = true;
  // Checks every required model name without stopping at the first missing one, then checks the
  // vocabulary separately.
  for (const std::string& name : ModelNames::CTC::requiredModels())
    if (!existsQuietly(folder / name)) models = false;
  const bool vocabulary = existsQuietly(folder / ModelNames::CTC::vocabularyPath);
  return models && vocabulary;
}

CtcModels::Vocabulary CtcModels::loadVocabulary(const fs::path& folder) {
  const fs::path file = folder / ModelNames::CTC::vocabularyPath;
  if (!existsQuietly(file)) throw AsrModelsError::modelNotFound("vocab.json", file);
  std::string text;
  try {
    // A read failure, such as a folder at that path or a file over the size cap, becomes
    // std::runtime_error with the reader's message after a fixed prefix.
    text = platform::files::readRegularFile(file, kMaxVocabularyFileBytes);
  } catch (const platform::files::FileReadError& error) {
    throw std::runtime_error(std::string("Cannot read CTC vocabulary file: ") + error.what());
  }

  // Text that is not JSON throws nlohmann's parse_error here.
  const nlohmann::json root = nlohmann::json::parse(text);
  // A scalar at the top is reported as a parse error; an array passes this check only to be
  // rejected below as the wrong shape.
  if (!root.is_object() && !root.is_array())
    throw nlohmann::json::parse_error::create(101, 0, "CTC vocabulary is neither an object nor an array", &root);

  // A table of another shape would make every token unknown: report the file.
  bool allStrings = root.is_object();
  if (allStrings)
    for (const auto& [key, value] : root.items())
      if (!value.is_string()) allStrings = false;
  if (!allStrings)
    throw AsrModelsError::loadingFailed(
        "CTC vocabulary file has unexpected format (expected an object of token "
        "texts): " +
        file.string());

  Vocabulary vocabulary;
  for (const auto& [key, value] : root.items())
    if (auto id = strictDecimal(key)) vocabulary[*id] = value.get<std::string>();
  logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
  return vocabulary;
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
  logger().info("Loading CTC models directly from: " + folder.string());
  const MLModelConfiguration config = defaultConfiguration();
  // Mel, then encoder, then vocabulary: the first missing entry in this order is the one reported.
  ModelPtr mel = loadStage(folder, ModelNames::CTC::melSpectrogram, config);
  ModelPtr encoder = loadStage(folder, ModelNames::CTC::audioEncoder, config);
  logger().info("CTC models loaded with computeUnits: " +
                std::string(platform::ml::computeUnitsName(config.computeUnits)));
  Vocabulary vocabulary = loadVocabulary(folder);
  logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) + " vocab tokens)");
  return CtcModels{std::move(mel), std::move(encoder), config, std::move(vocabulary), variant};
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
  logger().info("Loading CTC models (" + std::string(displayName(variant)) + ") from: " + folder.string());
  // The store keeps repositories under the folder's parent, so `folder` should be named after the
  // variant's repository.
  const fs::path parent = folder.parent_path();
  const MLModelConfiguration config = defaultConfiguration();
  auto loaded = DownloadUtils::loadModels(repo(variant), modelFileNames(), parent, config.computeUnits);
  const auto mel = loaded.find(std::string(ModelNames::CTC::melSpectrogramPath));
  const auto encoder = loaded.find(std::string(ModelNames::CTC::audioEncoderPath));
  // The store's answer must contain both paths with non-null models; either gap is reported as one
  // loadingFailed error.
  if (mel == loaded.end() || encoder == loaded.end() || !mel->second || !encoder->second)
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  // The vocabulary comes from `folder`, not from the store's answer.
  Vocabulary vocabulary = loadVocabulary(folder);
  logger().info("Successfully loaded CTC models (" + std::string(displayName(variant)) + ") and vocabulary");
  return CtcModels{mel->second, encoder->second, config, std::move(vocabulary), variant};
}

fs::path CtcModels::download(const std::optional<fs::path>& folder, CtcModelVariant variant, bool force) {
  // value_or takes an already-built argument, so defaultCacheDirectory is computed even when a
  // folder is given.
  const fs::path target = folder.value_or(defaultCacheDirectory(variant));
  logger().info("Preparing CTC models (" + std::string(displayName(variant)) + ") at: " + target.string());
  const fs::path parent = target.parent_path();
  // With force, the presence check is skipped, so the store fetches again even into a complete
  // folder.
  if (force) {
    // The store writes only `<parent>/<folderName>`: that is the folder to refresh. The
    // folder the caller named may be anything (even a folder of their own), so it is left alone.
    const fs::path owned = repositoryFolder(target, variant);
    if (existsQuietly(owned)) fs::remove_all(owned);
  } else if (modelsExist(target)) {
    logger().info("CTC models already present at: " + target.string());
    return target;
  }
  const MLComputeUnits units = defaultConfiguration().computeUnits;
  // One store call per model file; each call may download and load that file, and its result is
  // discarded.
  for (const std::string& name : modelFileNames()) DownloadUtils::loadModels(repo(variant), {name}, parent, units);
  logger().info("Successfully downloaded CTC models (" + std::string(displayName(variant)) + ")");
  return target;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& folder, CtcModelVariant variant) {
  // Without force, a folder that already holds all entries is returned at once, and load then
  // reads it.
  return load(download(folder, variant, false), variant);
}

}  // namespace VoxLattice
