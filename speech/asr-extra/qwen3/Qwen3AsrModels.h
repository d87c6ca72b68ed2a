#pragma once
// The Qwen3 recogniser's bundle: the audio encoder, the stateful decoder, the token
// embedding table and the vocabulary, fetched from the model hub and loaded from one
// folder. A model that arrives as a package ("<name>.mlpackage") is compiled once and
// kept beside it as "<name>.mlmodelc".
//
//   auto folder = Qwen3AsrModels::download(Qwen3AsrVariant::f32);
//   auto models = Qwen3AsrModels::load(folder, platform::ml::MLComputeUnits::cpuOnly);
//
// Logs go to the system log only (subsystem "VoxLattice", category "Qwen3AsrModels").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/MLModel.h"
#include "speech/asr-extra/qwen3/EmbeddingWeights.h"
#include "speech/foundation/DownloadUtils.h"
#include "speech/foundation/Repo.h"

namespace VoxLattice {

// The model precision: "f32" (repository qwen3Asr) or "int8" (qwen3AsrInt8).
enum class Qwen3AsrVariant { f32, int8 };
std::string_view rawValue(Qwen3AsrVariant variant);
Repo repo(Qwen3AsrVariant variant);

struct Qwen3AsrModels {
  using ModelPtr = std::shared_ptr<const platform::ml::MLModel>;
  using ProgressHandler = DownloadUtils::ProgressHandler;

  ModelPtr audioEncoder;
  ModelPtr decoderStateful;
  std::shared_ptr<const EmbeddingWeights> embeddingWeights;
  std::map<std::int64_t, std::string> vocabulary;  // id -> byte-level token text

  // Loads the four parts from `folder`. Throws Qwen3AsrError (modelNotFound naming the
  // missing part, invalidVocabulary, generationFailed for a bad embeddings file) and the
  // model runtime's, file system's and JSON parser's errors. Nothing is retried or deleted.
  static Qwen3AsrModels load(const std::filesystem::path& folder, platform::ml::MLComputeUnits computeUnits);

  // Fetches the variant's files into `to` (default: defaultCacheDirectory) and returns
  // it. Without `force`, a folder holding all four parts is returned at once; with it,
  // the folder is deleted first (a failed deletion is ignored).
  static std::filesystem::path download(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& to = {},
                                        bool force = false, const ProgressHandler& progressHandler = {});
  static Qwen3AsrModels downloadAndLoad(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& to,
                                        platform::ml::MLComputeUnits computeUnits,
                                        const ProgressHandler& progressHandler = {});

  static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant);
  // Whether the folder holds the two compiled models, the embeddings file and "vocab.json".
  static bool modelsExist(const std::filesystem::path& folder);

  // `<name>.mlmodelc` from the folder, compiling `<name>.mlpackage` into it first when
  // only the package is there.
  static ModelPtr loadModel(const std::string& name, const std::filesystem::path& folder,
                            const platform::ml::MLModelConfiguration& configuration);
  static std::shared_ptr<const EmbeddingWeights> loadEmbeddingWeights(const std::filesystem::path& folder);
  static std::map<std::int64_t, std::string> loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace VoxLattice
