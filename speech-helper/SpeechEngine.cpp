#include "speech-helper/SpeechEngine.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "speech-helper/HelperError.h"
#include "speech/foundation/AppLogger.h"

namespace QuorvalenSpeechHelper {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

const VoxLattice::AppLogger& logger() {
  static const VoxLattice::AppLogger instance{"SpeechEngine"};
  return instance;
}

constexpr const char* kCompleteMarker = "coremldata.bin";

bool pathExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string versionName(AsrVersion version) { return version == AsrVersion::v2 ? "v2" : "v3"; }

// A decimal token id: an optional sign, then digits only, within int's range.
std::optional<int> parseTokenId(const std::string& key) {
  std::size_t i = 0;
  bool negative = false;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
  if (i == key.size()) return std::nullopt;
  long long value = 0;
  for (; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
    value = value * 10 + (key[i] - '0');
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

SpeechEngine::SpeechEngine() = default;
SpeechEngine::~SpeechEngine() = default;

AsrVersion SpeechEngine::asrVersion(const SpeechRequest& request) {
  return request.asrVersion && request.asrVersion->find("v2") != std::string::npos ? AsrVersion::v2
                                                                                     : AsrVersion::v3;
}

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
  if (companionCacheKey_ != folder.string()) {
    companionCacheKey_ = folder.string();
    logger().info("Companion models now come from " + folder.string());
  }
  return folder;
}

const LocalAsrModels& SpeechEngine::cachedAsrModels(const SpeechRequest& request,
                                                    const ProgressHandler& progressHandler) {
  const AsrVersion version = asrVersion(request);
  if (!request.modelDirectory || request.modelDirectory->empty()) {
    throw HelperError("ASR request requires model_directory");
  }
  const fs::path folder = absoluteFolder(*request.modelDirectory);
  const std::string key = versionName(version) + "|" + folder.string();
  if (asrModels_ && asrCacheKey_ == key) return *asrModels_;

  auto models = std::make_unique<LocalAsrModels>(loadLocalAsrModels(folder, version, progressHandler));
  asrModels_ = std::move(models);
  asrCacheKey_ = key;
  logger().info("Recognition models " + versionName(version) + " loaded from " + folder.string());
  return *asrModels_;
}

LocalAsrModels SpeechEngine::loadLocalAsrModels(const fs::path& folder, AsrVersion version,
                                                const ProgressHandler& progressHandler) {
  const auto report = [&](double fraction, ModelLoadPhase phase) {
    if (progressHandler) progressHandler({fraction, std::move(phase)});
  };
  if (!pathExists(folder)) throw HelperError("Verified ASR model directory is missing: " + folder.string());
  // The files are all there: nothing to fetch.
  report(0.5, ModelLoadPhase::downloading(0, 0));

  const MLModelConfiguration defaultConfiguration{.computeUnits = MLComputeUnits::cpuAndNeuralEngine,
                                                  .allowLowPrecisionAccumulationOnGPU = true};
  const MLModelConfiguration preprocessorConfiguration{.computeUnits = MLComputeUnits::cpuOnly};

  const auto load = [&](const std::string& name, const MLModelConfiguration& configuration) {
    const fs::path modelFolder = folder / name;
    if (!pathExists(modelFolder / kCompleteMarker)) throw HelperError("Verified ASR model is incomplete: " + name);
    report(0.5, ModelLoadPhase::compiling(name));
    auto model = MLModel::load(modelFolder, configuration);
    report(1.0, ModelLoadPhase::compiling(name));
    return model;
  };

  LocalAsrModels models;
  models.preprocessor = load("Preprocessor.mlmodelc", preprocessorConfiguration);
  models.encoder = load("Encoder.mlmodelc", defaultConfiguration);
  models.decoder = load("Decoder.mlmodelc", defaultConfiguration);
  models.joint =
      load(version == AsrVersion::v3 ? "JointDecisionv3.mlmodelc" : "JointDecision.mlmodelc", defaultConfiguration);
  models.vocabulary = loadLocalVocabulary(folder);
  models.configuration = defaultConfiguration;
  models.version = version;
  return models;
}

std::unordered_map<int, std::string> SpeechEngine::loadLocalVocabulary(const fs::path& folder) {
  const fs::path file = folder / "parakeet_vocab.json";
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    throw HelperError("The file \"" + file.string() + "\" could not be read: " + std::strerror(errno));
  }
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  if (stream.bad()) throw HelperError("The file \"" + file.string() + "\" could not be read");
  const auto document = nlohmann::json::parse(bytes.str());  // a parse error passes on as it is

  const auto invalid = [] { return HelperError("Verified ASR vocabulary has an invalid format"); };
  if (!document.is_object()) throw invalid();
  std::unordered_map<int, std::string> vocabulary;
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) throw invalid();
    if (const auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
  }
  return vocabulary;
}

void SpeechEngine::warmUp(const SpeechRequest& request, const ProgressHandler& progressHandler) {
  cachedAsrModels(request, progressHandler);
}

SpeechResponse SpeechEngine::transcribe(const SpeechRequest& request) {
  if (!request.audioPath) throw HelperError("transcribe requires audio_path");
  cachedAsrModels(request, {});
  throw HelperError("Speech recognition is not available in this build");
}

DiarizationResponse SpeechEngine::diarize(const SpeechRequest& request) {
  if (!request.audioPath) throw HelperError("diarize requires audio_path");
  const fs::path folder = verifiedModelDirectory(request);
  if (!pathExists(folder / "companions/diarization/ls_eend_dih3_100ms.mlmodelc" / kCompleteMarker)) {
    throw HelperError("Verified LS-EEND model is incomplete");
  }
  throw HelperError("Speaker diarization is not available in this build");
}

namespace {

void requireVadModel(const fs::path& folder) {
  if (!pathExists(folder / "companions/vad/silero-vad-unified-256ms-v6.0.0.mlmodelc" / kCompleteMarker)) {
    throw HelperError("Verified Silero VAD model is incomplete");
  }
  throw HelperError("Voice activity detection is not available in this build");
}

}  // namespace

VadResponse SpeechEngine::vadSegment(const SpeechRequest& request) {
  if (!request.audioPath) throw HelperError("vad_segment requires audio_path");
  requireVadModel(verifiedModelDirectory(request));
  return {};
}

void SpeechEngine::vadStreamOpen(const SpeechRequest& request) {
  if (!request.vadStreamId) throw HelperError("vad_stream_open requires vad_stream_id");
  requireVadModel(verifiedModelDirectory(request));
}

VadResponse SpeechEngine::vadStreamChunk(const SpeechRequest& request) {
  if (!request.vadStreamId || !request.vadAudio) {
    throw HelperError("vad_stream_chunk requires vad_stream_id and vad_audio");
  }
  // No stream can be opened without the voice-activity manager, so none is open.
  throw HelperError("vad stream " + *request.vadStreamId + " is not open");
}

void SpeechEngine::vadStreamClose(const SpeechRequest& request) {
  if (!request.vadStreamId) throw HelperError("vad_stream_close requires vad_stream_id");
}

}  // namespace QuorvalenSpeechHelper
