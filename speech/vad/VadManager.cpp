/*
 * Runs the voice-activity model one chunk at a time. processChunk and processAudioSamples take the
 * mutex and pass each chunk to processChunkLocked, which brings it to exactly 4096 samples, calls
 * processUnifiedModel and packs the probability with the next state. processUnifiedModel zeroes
 * three pooled input buffers and fills them with the previous 64-sample context plus the chunk and
 * the previous hidden and cell values. It then runs the prediction and reads the outputs by name.
 * processAudioSamples starts from the initial state and feeds each result's state into the next
 * chunk.
 */
#include "speech/vad/VadManager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "speech/foundation/ModelNames.h"
#include "speech/foundation/Repo.h"

namespace VoxLattice {
namespace {

using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// 64 context samples followed by the 4096-sample chunk: 64 + 4096 = 4160.
constexpr std::int64_t kAudioInputLength = VadState::contextLength + VadManager::chunkSize;  // 4160
constexpr std::array<std::int64_t, 2> kAudioShape{1, kAudioInputLength};
constexpr std::array<std::int64_t, 2> kStateShape{1, static_cast<std::int64_t>(VadState::stateWidth)};

// An output by exact name first, then the first output (in the provider's order) whose
// lower-cased name contains a lower-cased candidate.
std::optional<MLMultiArray> featureValue(const MLFeatureProvider& provider,
                                         std::initializer_list<std::string_view> candidates) {
  // Exact names come first; a name that exists but is not a multi-array falls through to the
  // substring pass.
  for (auto candidate : candidates)
    if (auto value = provider.featureValue(std::string(candidate)))
      if (auto array = value->multiArrayValue()) return array;
  auto lower = [](std::string text) {
    // tolower gets an unsigned char, so bytes above 127 stay in its valid input range.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  const auto names = provider.featureNames();
  for (auto candidate : candidates) {
    const auto wanted = lower(std::string(candidate));
    for (const auto& name : names) {
      // For each candidate only the first name containing it counts: if that output is not a
      // multi-array, the search moves to the next candidate, not to later names.
      // Speech_VAD_Output_Prob lower-cases to speech_vad_output_prob, which contains vad_output.
      if (lower(name).find(wanted) == std::string::npos) continue;
      if (auto value = provider.featureValue(name); value && value->multiArrayValue()) return value->multiArrayValue();
      break;  // the first matching name decides for this candidate
    }
  }
  return std::nullopt;
}

// The first `count` floats of an output of any float type (outputs are contiguous).
std::vector<float> firstFloats(const MLMultiArray& array, std::size_t count) {
  // Too few values counts as a model failure; each value is read through value(i) and narrowed to
  // float, whatever the array's element type.
  if (array.count() < static_cast<std::int64_t>(count))
    throw VadError::modelProcessingFailed("output " + array.description() + " has fewer than " + std::to_string(count) +
                                          " values");
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
  return values;
}

// Copies the smallest of the source length, the room after offset and limit. Anything not copied
// keeps what the caller wrote, which is zeros here, so an empty initial context or state leaves
// those model inputs at zero.
void copyInto(const MLMultiArray& destination, std::int64_t offset, std::span<const float> values, std::size_t limit) {
  const auto available = static_cast<std::size_t>(destination.count() - offset);
  const auto n = std::min({values.size(), available, limit});
  if (n > 0) std::memcpy(destination.data<float>() + offset, values.data(), n * sizeof(float));
}

}  // namespace

VadManager::VadManager(VadConfig config, std::shared_ptr<const platform::ml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(VadConfig config, const std::optional<std::filesystem::path>& baseDirectory,
                       const DownloadUtils::ProgressHandler& progressHandler)
    : config_(config) {
  const auto start = std::chrono::steady_clock::now();
  loadUnifiedModel(baseDirectory, progressHandler);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", elapsed.count());
  logger_.info(std::string("VAD system initialized in ") + seconds + "s");
}

// Uses XDG_DATA_HOME when it is set and non-empty, otherwise $HOME/.local/share, otherwise
// .local/share under the working directory, always with VoxLattice appended.
std::filesystem::path VadManager::getDefaultBaseDirectory() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (dataHome && *dataHome) {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : ".") / ".local" / "share";
  }
  return base / "VoxLattice";
}

void VadManager::loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const auto models = (baseDirectory ? *baseDirectory : getDefaultBaseDirectory()) / "Models";
  const std::string file(ModelNames::VAD::sileroVadFile);
  const std::vector<std::string> names(ModelNames::VAD::requiredModels().begin(),
                                       ModelNames::VAD::requiredModels().end());
  // The store returns models keyed by file name. A missing key and a null model both end
  // construction with modelLoadingFailed.
  const auto loaded =
      DownloadUtils::loadModels(Repo::vad, names, models, config_.computeUnits, std::nullopt, progressHandler);
  const auto it = loaded.find(file);
  if (it == loaded.end() || !it->second) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = it->second;
  logger_.info("VAD model loaded successfully");
}

bool VadManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return vadModel_ != nullptr;
}

VadConfig VadManager::currentConfig() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void VadManager::setConfig(const VadConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  std::lock_guard lock(mutex_);
  // Without a caller state the chunk starts from VadState::initial(), so separate processChunk
  // calls never share state.
  return processChunkLocked(chunk, inputState ? *inputState : VadState::initial());
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk, const VadState& state) {
  if (!vadModel_) throw VadError::notInitialized();
  const auto start = std::chrono::steady_clock::now();

  // The model always sees 4096 samples: longer chunks are cut, shorter ones extended
  // with their last sample (zeros when empty).
  std::vector<float> padded;
  // Example: a 1-sample chunk [x] becomes 4096 copies of x, and a 5000-sample chunk keeps its
  // first 4096 samples.
  std::span<const float> exact = chunk.first(std::min(chunk.size(), chunkSize));
  if (exact.size() < chunkSize) {
    padded.assign(chunk.begin(), chunk.end());
    padded.resize(chunkSize, chunk.empty() ? 0.0f : chunk.back());
    exact = padded;
  }
  auto [probability, hidden, cell] = processUnifiedModel(exact, state, *vadModel_);

  VadResult result;
  result.probability = probability;
  // At or above the threshold counts as voice; a NaN probability compares false and so is never
  // active.
  result.isVoiceActive = probability >= config_.defaultThreshold;
  result.outputState.hiddenState = std::move(hidden);
  result.outputState.cellState = std::move(cell);
  // The context is the last 64 samples of the padded chunk, so after a short chunk it holds copies
  // of that chunk's last sample.
  result.outputState.context.assign(exact.end() - VadState::contextLength, exact.end());
  result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

std::tuple<float, std::vector<float>, std::vector<float>> VadManager::processUnifiedModel(
    std::span<const float> chunk, const VadState& inputState, const platform::ml::MLModel& model) {
  try {
    // Every call shares these pooled buffers by name, which is why the mutex is held and each
    // buffer is zeroed before the copies below.
    auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", kAudioShape, MLMultiArrayDataType::float32);
    auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", kStateShape, MLMultiArrayDataType::float32);
    auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", kStateShape, MLMultiArrayDataType::float32);
    std::fill_n(audio.data<float>(), kAudioInputLength, 0.0f);
    std::fill_n(hidden.data<float>(), VadState::stateWidth, 0.0f);
    std::fill_n(cell.data<float>(), VadState::stateWidth, 0.0f);
    copyInto(audio, 0, inputState.context, VadState::contextLength);
    copyInto(audio, VadState::contextLength, chunk, chunkSize);
    copyInto(hidden, 0, inputState.hiddenState, VadState::stateWidth);
    copyInto(cell, 0, inputState.cellState, VadState::stateWidth);

    const platform::ml::MLDictionaryFeatureProvider inputs({{"audio_input", MLFeatureValue(audio)},
                                                            {"hidden_state", MLFeatureValue(hidden)},
                                                            {"cell_state", MLFeatureValue(cell)}});
    const auto output = model.prediction(inputs);

    const auto probability = featureValue(output, {"vad_output"});
    if (!probability) {
      logger_.error("No vad output found");
      throw VadError::modelProcessingFailed("No VAD output");
    }
    const auto newHidden = featureValue(output, {"new_hidden_state"});
    if (!newHidden) {
      logger_.error("No new hidden state output found");
      throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const auto newCell = featureValue(output, {"new_cell_state"});
    if (!newCell) {
      logger_.error("No new cell state output found");
      throw VadError::modelProcessingFailed("No new cell state output");
    }
    return {firstFloats(*probability, 1)[0], firstFloats(*newHidden, VadState::stateWidth),
            firstFloats(*newCell, VadState::stateWidth)};
  } catch (const std::exception& error) {
    // Every std::exception from the block, including the VadErrors thrown for missing outputs, is
    // logged and rethrown as modelProcessingFailed, so those messages carry the prefix twice.
    logger_.error(std::string("Model processing failed: ") + error.what());
    throw VadError::modelProcessingFailed(error.what());
  }
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
  std::vector<VadResult> results;
  // Empty input returns before the lock and before the model check, so a manager without a model
  // still answers with no results.
  if (samples.empty()) return results;
  // Rounds up: 4097 samples make two chunks, the second padded from one sample.
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  std::lock_guard lock(mutex_);
  VadState state = VadState::initial();
  for (std::size_t start = 0; start < samples.size(); start += chunkSize) {
    results.push_back(processChunkLocked(samples.subspan(start, std::min(chunkSize, samples.size() - start)), state));
    // Each chunk's output state, including its last 64 samples as context, becomes the next
    // chunk's input.
    state = results.back().outputState;
  }
  return results;
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
  const auto samples = audioConverter_.resampleAudioFile(audioFile);
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const platform::media::PcmBuffer& buffer) {
  const auto samples = audioConverter_.resampleBuffer(buffer);
  return processAudioSamples(samples);
}

}  // namespace VoxLattice
