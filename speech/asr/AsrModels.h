#pragma once
// The loaded model set of one Parakeet TDT recogniser version (preprocessor, encoder,
// decoder, joint, optional CTC head, vocabulary), and the operations that find, fetch,
// check and load such a set in the local model store.
//
//   auto models = AsrModels::load(AsrModels::defaultCacheDirectory(AsrModelVersion::v3),
//                                 std::nullopt, AsrModelVersion::v3);
//   models.decoder->prediction(...);
//   models.vocabulary.at(42);                  // token text
//
// A repository folder is always addressed through its parent: every operation that takes
// a directory reads `<parent>/<folderName(repo(version))>`, whatever the directory's own
// last component is. Models are shared read-only between copies of a set.
//
// Files per version (in the repository folder; every version also has
// "Preprocessor.mlmodelc"):
//   v2          Encoder, Decoder, JointDecision, parakeet_vocab.json
//   v3          Encoder (int8) or EncoderInt4 (int4), Decoder, JointDecisionv3, parakeet_vocab.json
//   tdtCtc110m  (encoder fused into the preprocessor), Decoder, JointDecision, parakeet_vocab.json,
//               optionally CtcHead
//   ctcZhCn     Encoder-v2-int8, Encoder-v1-fp32, Decoder, vocab.json (checked only; it loads
//               through its own CTC recogniser)
//   tdtJa       Encoder, Decoderv2, Jointerv2, vocab.json

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLPredictionOptions.h"
#include "speech/asr/AsrModelVersion.h"
#include "speech/asr/AsrModelsError.h"
#include "speech/foundation/DownloadUtils.h"
#include "speech/foundation/ParakeetEncoderPrecision.h"

namespace VoxLattice {

struct AsrModels {
  using ModelPtr = std::shared_ptr<const platform::ml::MLModel>;
  using Vocabulary = std::unordered_map<int, std::string>;

  // The model store's progress while it fetches and loads one model file; may be reported
  // from any thread.
  using LoadProgress = DownloadUtils::DownloadProgress;
  using LoadPhase = DownloadUtils::DownloadPhase;
  using ProgressHandler = DownloadUtils::ProgressHandler;

  ModelPtr encoder;  // null for tdtCtc110m (fused into the preprocessor)
  ModelPtr preprocessor;
  ModelPtr decoder;
  ModelPtr joint;
  ModelPtr ctcHead;  // only ever set for tdtCtc110m
  platform::ml::MLModelConfiguration configuration;
  Vocabulary vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  // False for tdtCtc110m, whose preprocessor yields the encoder output itself.
  bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

  // Compute units cpuAndNeuralEngine, low-precision GPU accumulation allowed.
  static platform::ml::MLModelConfiguration defaultConfiguration();
  // cpuOnly when the environment has a variable named "CI", else cpuAndNeuralEngine.
  static platform::ml::MLModelConfiguration optimizedConfiguration(bool enableFP16 = true);
  // Output backings empty.
  static platform::ml::MLPredictionOptions optimizedPredictionOptions();

  // The version's default repository folder under the package's models root
  // (MLModelConfigurationUtils::defaultModelsDirectory).
  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

  // Makes sure the version's files are in the repository folder beside `directory` (default:
  // the default repository folder) and returns `directory`. With `force` the repository
  // folder is deleted and fetched again. Refuses ctcZhCn (AsrModelsError::downloadFailed).
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                        ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                        const ProgressHandler& progressHandler = {});

  // Loads the version's set from the repository folder beside `directory` (preprocessor
  // on the CPU only, the rest with the configuration's compute units; default
  // configuration: defaultConfiguration()). Refuses ctcZhCn (loadingFailed). Errors of
  // the model store pass through unchanged; a missing model is loadingFailed; the
  // vocabulary's errors are those of loadVocabulary.
  static AsrModels load(const std::filesystem::path& directory,
                        const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                        AsrModelVersion version = AsrModelVersion::v3,
                        ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                        const ProgressHandler& progressHandler = {});

  // download (without force), then load from the folder it returns.
  static AsrModels downloadAndLoad(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3,
      ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
      const ProgressHandler& progressHandler = {});
  // load from defaultCacheDirectory(version) with the int8 encoder.
  static AsrModels loadFromCache(const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                                 AsrModelVersion version = AsrModelVersion::v3,
                                 const ProgressHandler& progressHandler = {});
  // load of v3 (int8) from `directory`, else from the default v3 repository folder.
  static AsrModels loadWithAutoRecovery(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
      const ProgressHandler& progressHandler = {});

  // Whether every required file of the version and its vocabulary exist in the repository
  // folder beside `directory`. Touches only file metadata; never throws.
  static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
  // The same with the version read from the path (tdtCtc110m, v2, v3, tdtJa by their folder
  // names, lowercased; v3 when none occurs) and the int8 encoder.
  static bool modelsExist(const std::filesystem::path& directory);
  // Whether the default repository folder of the version is complete and every model in it
  // loads (on the CPU). Reports every failure as false, with a log line.
  static bool isModelValid(AsrModelVersion version,
                           ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);

  // The token vocabulary of the repository folder beside `directory`: a JSON array of texts
  // (id = index) or an object from decimal id to text (keys that are not decimal integers
  // within int range are skipped). Throws modelNotFound when the file is missing,
  // loadingFailed "Vocabulary parsing failed" when it cannot be read or parsed, and
  // loadingFailed "Vocabulary file has unexpected format" for JSON of another shape.
  static Vocabulary loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version);

  // File names of a version ("" where the version has no such model).
  static std::string encoderFileName(AsrModelVersion version, ParakeetEncoderPrecision precision);
  static std::string decoderFileName(AsrModelVersion version);
  static std::string jointFileName(AsrModelVersion version);
  static std::string vocabularyFileName(AsrModelVersion version);
  // The names that must be present for modelsExist (the vocabulary aside).
  static std::set<std::string> requiredFiles(AsrModelVersion version, ParakeetEncoderPrecision precision);
  // The split front end's model files: ModelNames::ASR::requiredModels.
  static const std::set<std::string>& requiredModelNames();
  // `<parent of directory>/<folderName(repo(version))>`.
  static std::filesystem::path repositoryFolder(const std::filesystem::path& directory, AsrModelVersion version);
};

}  // namespace VoxLattice
