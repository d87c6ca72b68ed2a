#pragma once
// The voice-activity manager: runs the Silero voice-activity model over 16 kHz mono
// float samples in chunks of 4096 (256 ms), each preceded by the 64 samples before it,
// with a recurrent state of 128 hidden and 128 cell values carried between chunks.
// On top of the per-chunk probabilities it segments whole recordings into speech
// segments and turns a live stream into speech start and end events.
//
//   auto model = platform::ml::MLModel::load(folder);
//   VadManager vad(VadConfig::defaultConfig(), model);
//   std::vector<VadSegment> speech = vad.segmentSpeech(samples, VadSegmentationConfig::defaultConfig());
//
// The model folder holds a graph with inputs "audio_input" [1, 4160] (64 samples of
// context, then the chunk), "hidden_state" [1, 128], "cell_state" [1, 128] and outputs
// whose names contain "vad_output" (probability, first element), "new_hidden_state"
// and "new_cell_state" (first 128 floats each).
//
// Calls run one at a time (one mutex): the model inputs are pooled buffers reused by
// every chunk. The state of a run or stream belongs to the caller, so one manager
// serves any number of streams.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>

#include "platform/media/PcmBuffer.h"
#include "platform/ml/MLModel.h"
#include "speech/foundation/ANEMemoryOptimizer.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/foundation/DownloadUtils.h"
#include "speech/vad/VadConfig.h"
#include "speech/vad/VadError.h"
#include "speech/vad/VadResult.h"
#include "speech/vad/VadSegment.h"
#include "speech/vad/VadSegmentationConfig.h"
#include "speech/vad/VadState.h"
#include "speech/vad/VadStreamState.h"

namespace VoxLattice {

class VadManager {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr std::size_t chunkSize = 4096;

  // A manager over a model the caller loaded. Never fails.
  VadManager(VadConfig config, std::shared_ptr<const platform::ml::MLModel> vadModel);
  // Loads the model through the model store from `<baseDirectory>/Models/silero-vad/`
  // (fetching the repository when the model is missing); without a folder the base is
  // the user's data folder + "VoxLattice". The handler receives the store's progress.
  // Throws the store's errors, or VadError::modelLoadingFailed.
  explicit VadManager(VadConfig config, const std::optional<std::filesystem::path>& baseDirectory = std::nullopt,
                      const DownloadUtils::ProgressHandler& progressHandler = {});

  VadManager(const VadManager&) = delete;
  VadManager& operator=(const VadManager&) = delete;

  bool isAvailable() const;
  VadConfig currentConfig() const;
  void setConfig(const VadConfig& config);

  // The user's data folder + "VoxLattice".
  static std::filesystem::path getDefaultBaseDirectory();

  // One chunk through the model. The chunk is brought to 4096 samples: cut when longer,
  // extended with copies of its last sample when shorter (an empty chunk is zeros).
  // Without a state the run starts from zeros. Throws VadError.
  VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
  // The whole array, one result per 4096 samples (the last chunk padded). Result i
  // covers samples 4096*i up to 4096*(i+1).
  std::vector<VadResult> processAudioSamples(std::span<const float> samples);
  std::vector<VadResult> process(std::span<const float> samples) { return processAudioSamples(samples); }
  // A file or buffer converted to 16 kHz mono first (conversion errors propagate).
  std::vector<VadResult> process(const std::filesystem::path& audioFile);
  std::vector<VadResult> process(const platform::media::PcmBuffer& buffer);

  // Speech segments of 16 kHz mono samples. Throws VadError (model, or an invalid config).
  std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
  // Segments chunk results the caller already has (result i from sample 4096*i).
  std::vector<VadSegment> segmentSpeech(std::span<const VadResult> results, std::int64_t totalSamples,
                                        const VadSegmentationConfig& config) const;
  // The samples of each segment.
  std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                     const VadSegmentationConfig& config);

  static VadStreamState makeStreamState() { return VadStreamState::initial(); }
  // Feeds any number of samples of a stream. Samples are buffered in the state and the
  // model runs on every whole 4096-sample chunk, so the events do not depend on how the
  // stream is cut into calls. Event times are in seconds with `timeResolution` decimals
  // when `returnSeconds`. On a model error the caller keeps its previous state.
  VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config, bool returnSeconds = true,
                                        int timeResolution = 3);

 private:
  void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                        const DownloadUtils::ProgressHandler& progressHandler);
  VadResult processChunkLocked(std::span<const float> chunk, const VadState& state);
  // (probability, new hidden state, new cell state); the chunk is exactly 4096 samples.
  std::tuple<float, std::vector<float>, std::vector<float>> processUnifiedModel(std::span<const float> chunk,
                                                                                const VadState& inputState,
                                                                                const platform::ml::MLModel& model);

  AppLogger logger_{"VadManager"};
  AudioConverter audioConverter_;
  mutable std::mutex mutex_;  // guards config_, memoryOptimizer_'s buffers and each model step
  VadConfig config_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<const platform::ml::MLModel> vadModel_;
};

}  // namespace VoxLattice
