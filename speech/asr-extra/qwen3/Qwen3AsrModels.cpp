/*
 * Locates, compiles, loads and downloads the recogniser's four-part bundle from one folder: two
 * compiled ML models, an embedding-weight file and a JSON vocabulary. load builds a configuration
 * with the chosen compute units and calls loadModel for the encoder and then the decoder, then
 * loadEmbeddingWeights, then loadVocabulary, so the first missing part in that order is the one
 * reported. download either returns a folder that modelsExist already accepts or fetches the
 * variant's hub repository into exactly that folder. downloadAndLoad chains the two without
 * forcing. Each step logs its duration to one shared system log.
 */
#include "speech/asr-extra/qwen3/Qwen3AsrModels.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/log/SystemLog.h"
#include "speech/asr-extra/qwen3/Qwen3AsrError.h"
#include "speech/foundation/MLModelConfigurationUtils.h"

namespace VoxLattice {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::log::LogType;

namespace {

// Base names of the bundle's parts: the two model names get ".mlmodelc" or ".mlpackage" appended,
// and the other two are used as file names as they are.
constexpr const char* kEncoder = "qwen3_asr_audio_encoder_v2";
constexpr const char* kDecoder = "qwen3_asr_decoder_stateful";
constexpr const char* kEmbeddings = "qwen3_asr_embeddings.bin";
constexpr const char* kVocabulary = "vocab.json";

// A function-local static, so the log object is built on first use and then shared by every call
// in this file.
const platform::log::SystemLog& log() {
  static const platform::log::SystemLog instance("VoxLattice", "Qwen3AsrModels");
  return instance;
}

// Formats the steady-clock time elapsed since `start` in seconds, with two decimals by default;
// for example, 1.234 s elapsed gives "1.23".
std::string seconds(std::chrono::steady_clock::time_point start, const char* format = "%.2f") {
  char text[32];
  std::snprintf(text, sizeof text, format,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return text;
}

// Any file system error, such as a permission failure, counts as absent instead of throwing, so
// presence checks here never raise.
bool existsQuietly(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

// Any value other than f32 maps to "int8", and below to the int8 repository.
std::string_view rawValue(Qwen3AsrVariant variant) { return variant == Qwen3AsrVariant::f32 ? "f32" : "int8"; }

Repo repo(Qwen3AsrVariant variant) { return variant == Qwen3AsrVariant::f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8; }

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
  return MLModelConfigurationUtils::defaultModelsDirectory(folderName(repo(variant)));
}

// Requires the compiled ".mlmodelc" of both models, so a folder that holds only packages reports
// false even though load could compile them.
bool Qwen3AsrModels::modelsExist(const fs::path& folder) {
  for (const std::string& name : {std::string(kEncoder) + ".mlmodelc", std::string(kDecoder) + ".mlmodelc",
                                  std::string(kEmbeddings), std::string(kVocabulary)})
    if (!existsQuietly(folder / name)) return false;
  return true;
}

Qwen3AsrModels::ModelPtr Qwen3AsrModels::loadModel(const std::string& name, const fs::path& folder,
                                                   const ml::MLModelConfiguration& configuration) {
  const fs::path compiled = folder / (name + ".mlmodelc");
  const fs::path package = folder / (name + ".mlpackage");
  // A present compiled folder is always loaded as it is, even when a package sits beside it, so
  // each folder compiles a package at most once.
  if (!existsQuietly(compiled)) {
    if (!existsQuietly(package)) throw Qwen3AsrError::modelNotFound(name);
    log().write(LogType::info, "Compiling " + name + ".mlpackage -> .mlmodelc ...");
    const auto start = std::chrono::steady_clock::now();
    // The compile step assembles the model under a temporary name and renames it into
    // place, replacing any stale folder, so a failed compile leaves nothing behind.
    ml::MLModel::compileModel(package, folder);
    log().write(LogType::info, "  " + name + ": compiled in " + seconds(start) + "s");
  }
  const auto start = std::chrono::steady_clock::now();
  // Both branches end here, loading the compiled path whether it was already present or was just
  // produced by compileModel.
  ModelPtr model = ml::MLModel::load(compiled, configuration);
  log().write(LogType::debug, "  " + name + ": loaded in " + seconds(start) + "s");
  return model;
}

std::shared_ptr<const EmbeddingWeights> Qwen3AsrModels::loadEmbeddingWeights(const fs::path& folder) {
  const fs::path file = folder / kEmbeddings;
  if (!existsQuietly(file)) throw Qwen3AsrError::modelNotFound(kEmbeddings);
  const auto start = std::chrono::steady_clock::now();
  // Any validation error thrown by the EmbeddingWeights constructor for a bad header or size
  // passes straight to the caller.
  auto weights = std::make_shared<const EmbeddingWeights>(file);
  log().write(LogType::info, "Loaded embedding weights in " + seconds(start) + "s (" +
                                 std::to_string(weights->vocabSize()) + " x " + std::to_string(weights->hiddenSize()) +
                                 ")");
  return weights;
}

std::map<std::int64_t, std::string> Qwen3AsrModels::loadVocabulary(const fs::path& folder) {
  const fs::path file = folder / kVocabulary;
  if (!existsQuietly(file)) throw Qwen3AsrError::modelNotFound(kVocabulary);
  std::ifstream in(file, std::ios::binary);
  // Existence was checked above, so failing to open the file here is reported as an I/O
  // filesystem_error instead of modelNotFound.
  if (!in) throw fs::filesystem_error("cannot read vocab.json", file, std::make_error_code(std::errc::io_error));
  std::stringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str());
  // Every entry is validated before any is inserted, so a bad file yields invalidVocabulary and no
  // partial map. A top-level array fails the object check, and a string or fractional id fails the
  // integer check.
  if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
  for (const auto& item : json.items())
    if (!item.value().is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
  std::map<std::int64_t, std::string> vocabulary;
  // The JSON maps token text to id, and this inverts it to id -> text. If two keys share an id,
  // the one that comes later in iteration order overwrites the earlier one.
  for (const auto& item : json.items()) vocabulary[item.value().get<std::int64_t>()] = item.key();
  log().write(LogType::info, "Loaded vocabulary: " + std::to_string(vocabulary.size()) + " tokens");
  return vocabulary;
}

Qwen3AsrModels Qwen3AsrModels::load(const fs::path& folder, ml::MLComputeUnits computeUnits) {
  ml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  log().write(LogType::info, "Loading Qwen3-ASR models (2-model pipeline) from " + folder.string());
  const auto start = std::chrono::steady_clock::now();
  Qwen3AsrModels models;
  models.audioEncoder = loadModel(kEncoder, folder, configuration);
  models.decoderStateful = loadModel(kDecoder, folder, configuration);
  models.embeddingWeights = loadEmbeddingWeights(folder);
  // The logged time covers the two models and the embeddings only, because the vocabulary is
  // loaded after this line.
  log().write(LogType::info, "Loaded Qwen3-ASR models (2-model) in " + seconds(start) + "s");
  models.vocabulary = loadVocabulary(folder);
  return models;
}

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, const std::optional<fs::path>& to, bool force,
                                  const ProgressHandler& progressHandler) {
  const fs::path target = to.value_or(defaultCacheDirectory(variant));
  // With force, the target is deleted whatever it holds; the error code swallows a failed
  // deletion, so the download still goes ahead.
  if (force) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
  } else if (modelsExist(target)) {
    log().write(LogType::info,
                "Qwen3-ASR " + std::string(rawValue(variant)) + " models already present at: " + target.string());
    return target;
  }
  log().write(LogType::info, "Downloading Qwen3-ASR " + std::string(rawValue(variant)) + " models from HuggingFace...");
  // The files go into the folder that is returned (and loaded from), whichever it is.
  DownloadUtils::HubRepository hub = DownloadUtils::HubRepository::of(repo(variant));
  // downloadRepo takes a parent folder and a folder name, so the target is split: "/a/b/f32" gives
  // parent "/a/b" and name "f32". A target with a trailing separator, such as "/a/b/f32/", has no
  // filename, so its parent path "/a/b/f32" is split instead and gives the same pair.
  const fs::path named = target.has_filename() ? target : target.parent_path();
  hub.folderName = named.filename().string();
  DownloadUtils::downloadRepo(hub, named.parent_path(), progressHandler);
  log().write(LogType::info, "Successfully downloaded Qwen3-ASR " + std::string(rawValue(variant)) + " models");
  return target;
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant, const std::optional<fs::path>& to,
                                               ml::MLComputeUnits computeUnits,
                                               const ProgressHandler& progressHandler) {
  // Never forces, so an already complete folder is loaded without contacting the hub.
  return load(download(variant, to, false, progressHandler), computeUnits);
}

}  // namespace VoxLattice
