/*
 * Loads and caches the recogniser and runs transcriptions. The requested folder is made absolute
 * and used in the cache key "<version>|<folder>", and a change of folder drops the companion
 * caches. Local loading checks and loads four models in a fixed order, reporting 0.5 before and
 * 1.0 after each, which the progress aggregator turns into its bar. A transcription fetches the
 * cached recogniser, runs it, applies vocabulary rescoring and shapes the response.
 */
#include "speech-helper/SpeechEngine.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/files/RegularFile.h"
#include "speech-helper/HelperError.h"
#include "speech-helper/WordTimings.h"
#include "speech-helper/internal/ModelFolder.h"
#include "speech/asr/Language.h"
#include "speech/asr/TdtDecoderState.h"
#include "speech/asr/VocabularyTokenId.h"
#include "speech/foundation/AppLogger.h"

namespace QuorvalenSpeechHelper {
namespace {

namespace fs = std::filesystem;

// The vocabulary cap, 64 << 20 = 67,108,864 bytes.
constexpr std::size_t kMaxVocabularyFileBytes = std::size_t{64} << 20;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

const VoxLattice::AppLogger& logger() {
  static const VoxLattice::AppLogger instance{"SpeechEngine"};
  return instance;
}

using internal::isCompleteModelFolder;
using internal::pathExists;

using VoxLattice::AsrModels;
using VoxLattice::AsrModelVersion;
using VoxLattice::DownloadUtils;
using VoxLattice::parseTokenId;

// Gives the text used in the cache key and in the log lines.
std::string versionName(AsrModelVersion version) { return std::string(VoxLattice::caseName(version)); }

}  // namespace

SpeechEngine::SpeechEngine() = default;
SpeechEngine::~SpeechEngine() = default;

// A substring test that is case-sensitive: "parakeet-v2" gives v2, while "V2", an absent value or
// any other text gives v3.
AsrModelVersion SpeechEngine::asrVersion(const SpeechRequest& request) {
  return request.asrVersion && request.asrVersion->find("v2") != std::string::npos ? AsrModelVersion::v2
                                                                                   : AsrModelVersion::v3;
}

// When fs::absolute fails, the text is used as given. Trailing slashes are stripped so that "/m//"
// and "/m" give the same key, and the size check keeps a bare "/".
fs::path SpeechEngine::absoluteFolder(const std::string& directory) {
  std::error_code error;
  fs::path path = fs::absolute(fs::path(directory), error);
  if (error) path = fs::path(directory);
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

fs::path SpeechEngine::verifiedModelDirectory(const SpeechRequest& request) {
  if (!request.modelDirectory || request.modelDirectory->empty()) {
    throw HelperError("Speech request requires model_directory");
  }
  const fs::path folder = absoluteFolder(*request.modelDirectory);
  if (!pathExists(folder)) throw HelperError("Verified speech model directory is missing: " + folder.string());
  // The first call always takes this branch, since the key starts empty. The recogniser and the
  // open VAD streams are kept on a change.
  if (companionCacheKey_ != folder.string()) {
    companionCacheKey_ = folder.string();
    ctcModels_.reset();
    diarizer_.reset();
    vadManager_.reset();
    logger().info("Companion models now come from " + folder.string());
  }
  return folder;
}

VoxLattice::AsrManager& SpeechEngine::cachedAsrManager(const SpeechRequest& request,
                                                       const ProgressHandler& progressHandler) {
  const AsrModelVersion version = asrVersion(request);
  if (!request.modelDirectory || request.modelDirectory->empty()) {
    throw HelperError("ASR request requires model_directory");
  }
  const fs::path folder = absoluteFolder(*request.modelDirectory);
  const std::string key = versionName(version) + "|" + folder.string();
  // A cache hit skips the folder existence check and reports no progress.
  if (asrManager_ && asrCacheKey_ == key) return *asrManager_;

  // Everything is built before the members are replaced, so a throw from loading keeps both the
  // old recogniser and its key.
  auto models = loadLocalAsrModels(folder, version, progressHandler);
  auto manager = std::make_unique<VoxLattice::AsrManager>(VoxLattice::ASRConfig::defaultConfig());
  manager->loadModels(std::move(models));
  asrManager_ = std::move(manager);
  asrCacheKey_ = key;
  logger().info("Recogniser " + versionName(version) + " ready from " + folder.string());
  return *asrManager_;
}

AsrModels SpeechEngine::loadLocalAsrModels(const fs::path& folder, AsrModelVersion version,
                                           const ProgressHandler& progressHandler) {
  using Phase = DownloadUtils::DownloadPhase;
  // Progress is sent only when a handler is given; transcribe passes an empty one.
  const auto report = [&](double fraction, Phase phase) {
    if (progressHandler) progressHandler({fraction, std::move(phase)});
  };
  if (!pathExists(folder)) throw HelperError("Verified ASR model directory is missing: " + folder.string());
  // The files are all there: nothing to fetch.
  report(0.5, Phase::downloading(0, 0));

  const MLModelConfiguration defaultConfiguration = AsrModels::defaultConfiguration();
  const MLModelConfiguration preprocessorConfiguration{.computeUnits = MLComputeUnits::cpuOnly};

  const auto load = [&](const std::string& name, const MLModelConfiguration& configuration) {
    const fs::path modelFolder = folder / name;
    // Completeness is checked before the first report, so an incomplete model throws without any
    // compiling report.
    if (!isCompleteModelFolder(modelFolder)) throw HelperError("Verified ASR model is incomplete: " + name);
    report(0.5, Phase::compiling(name));
    auto model = MLModel::load(modelFolder, configuration);
    report(1.0, Phase::compiling(name));
    return model;
  };

  AsrModels models;
  // Exactly four loads, each a 0.5 and 1.0 report pair, match the aggregator's four expected
  // loads. Any throw abandons the models loaded so far.
  models.preprocessor = load("Preprocessor.mlmodelc", preprocessorConfiguration);
  models.encoder = load("Encoder.mlmodelc", defaultConfiguration);
  models.decoder = load("Decoder.mlmodelc", defaultConfiguration);
  models.joint = load(version == AsrModelVersion::v3 ? "JointDecisionv3.mlmodelc" : "JointDecision.mlmodelc",
                      defaultConfiguration);
  // The vocabulary is read only after the four models load, so a bad vocabulary file discards
  // them.
  models.vocabulary = loadLocalVocabulary(folder);
  models.configuration = defaultConfiguration;
  models.version = version;
  return models;
}

AsrModels::Vocabulary SpeechEngine::loadLocalVocabulary(const fs::path& folder) {
  const fs::path file = folder / "parakeet_vocab.json";
  std::string bytes;
  try {
    // Only a regular file: a FIFO would block the helper, /dev/zero fill its memory.
    bytes = platform::files::readRegularFile(file, kMaxVocabularyFileBytes);
  } catch (const platform::files::FileReadError& error) {
    using Kind = platform::files::FileReadError::Kind;
    // Only open and read failures get the errno text; every other kind of read failure passes on
    // its own message.
    if (error.kind() == Kind::cannotOpen || error.kind() == Kind::cannotRead) {
      throw HelperError("The file \"" + file.string() + "\" could not be read: " + std::strerror(error.error()));
    }
    throw HelperError(error.what());
  }
  const auto document = nlohmann::json::parse(bytes);  // a parse error passes on as it is

  const auto invalid = [] { return HelperError("Verified ASR vocabulary has an invalid format"); };
  if (!document.is_object()) throw invalid();
  AsrModels::Vocabulary vocabulary;
  // Every value must be a string, or the whole file is rejected. Keys that parseTokenId rejects
  // are skipped without error.
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) throw invalid();
    if (const auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
  }
  return vocabulary;
}

void SpeechEngine::warmUp(const SpeechRequest& request, const ProgressHandler& progressHandler) {
  // Called only for its loading side effect; the returned manager is discarded.
  cachedAsrManager(request, progressHandler);
}

SpeechResponse SpeechEngine::transcribe(const SpeechRequest& request) {
  // The audio path is checked before any model is loaded.
  if (!request.audioPath) throw HelperError("transcribe requires audio_path");
  const fs::path audioFile(*request.audioPath);  // relative to the working directory
  auto decoderState = VoxLattice::TdtDecoderState::make(2);
  // An unknown code (or a known one in capitals) is no hint, and no error either.
  const std::optional<VoxLattice::Language> hint =
      request.language ? VoxLattice::languageFromRawValue(*request.language) : std::nullopt;
  // The empty handler means a first load here reports no progress.
  VoxLattice::AsrManager& manager = cachedAsrManager(request, {});
  const VoxLattice::ASRResult recognised = manager.transcribe(audioFile, decoderState, hint);
  return makeResponse(applyVocabularyRescoring(recognised, request, audioFile), request);
}

SpeechResponse SpeechEngine::makeResponse(const VoxLattice::ASRResult& result, const SpeechRequest& request) {
  SpeechResponse response;
  response.text = result.text;
  response.language = request.language.value_or("");
  // Missing token timings give no words, so the segment keeps the bounds from 0 to the duration.
  response.wordTimings = buildWordTimings(result.tokenTimings.value_or(std::vector<VoxLattice::TokenTiming>{}));
  SpeechSegment segment{.start = 0.0, .end = result.duration, .text = result.text, .confidence = result.confidence};
  if (!response.wordTimings.empty()) {
    // With words from 0.4 to 0.9 and from 1.1 to 1.6, the segment spans 0.4 to 1.6 and ignores the
    // result's duration.
    segment.start = response.wordTimings.front().start;
    segment.end = response.wordTimings.back().end;
  }
  response.segments = {segment};
  response.ctcDetectedTerms = result.ctcDetectedTerms;
  response.ctcAppliedTerms = result.ctcAppliedTerms;
  return response;
}

}  // namespace QuorvalenSpeechHelper
