// The voice-activity commands: whole-file segmentation and live streams. One manager
// (for the verified folder) serves every stream; each stream's state lives in the
// registry between chunks and is only replaced when its chunk succeeded.
#include "speech-helper/SpeechEngine.h"

#include "speech-helper/HelperError.h"
#include "speech-helper/internal/ModelFolder.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/vad/VadConfigPayload.h"

namespace QuorvalenSpeechHelper {

namespace fs = std::filesystem;
using internal::isCompleteModelFolder;
using VoxLattice::VadConfig;
using VoxLattice::VadManager;
using VoxLattice::VadStreamEvent;

namespace {

constexpr const char* kVadModelFolder = "companions/vad/silero-vad-unified-256ms-v6.0.0.mlmodelc";

VadEventDTO eventDTO(const VadStreamEvent& event) {
  return VadEventDTO{.kind = event.isStart() ? "speech_start" : "speech_end", .time = event.time};
}

}  // namespace

VadManager& SpeechEngine::cachedVadManager(const SpeechRequest& request) {
  const fs::path folder = verifiedModelDirectory(request);
  if (vadManager_) return *vadManager_;
  const fs::path modelFolder = folder / kVadModelFolder;
  if (!isCompleteModelFolder(modelFolder)) throw HelperError("Verified Silero VAD model is incomplete");
  const VadConfig& config = VadConfig::defaultConfig();
  auto model = platform::ml::MLModel::load(modelFolder, {.computeUnits = config.computeUnits});
  vadManager_ = std::make_unique<VadManager>(config, std::move(model));
  return *vadManager_;
}

VadResponse SpeechEngine::vadSegment(const SpeechRequest& request) {
  if (!request.audioPath) throw HelperError("vad_segment requires audio_path");
  VadManager& manager = cachedVadManager(request);
  const std::vector<float> samples = VoxLattice::AudioConverter().resampleAudioFile(fs::path(*request.audioPath));
  const auto config = VoxLattice::makeSegmentationConfig(request.vadConfig);
  std::vector<VadSegmentDTO> segments;
  for (const auto& region : manager.segmentSpeech(samples, config)) {
    segments.push_back(
        {.start = region.startTime, .end = region.endTime, .duration = region.endTime - region.startTime});
  }
  return VadResponse{.segments = std::move(segments)};
}

void SpeechEngine::vadStreamOpen(const SpeechRequest& request) {
  if (!request.vadStreamId) throw HelperError("vad_stream_open requires vad_stream_id");
  VadManager& manager = cachedVadManager(request);
  // Restarts an open identifier; a new one past the cap is refused.
  vadStreams_.open(*request.vadStreamId, manager.makeStreamState());
}

VadResponse SpeechEngine::vadStreamChunk(const SpeechRequest& request) {
  if (!request.vadStreamId || !request.vadAudio) {
    throw HelperError("vad_stream_chunk requires vad_stream_id and vad_audio");
  }
  const std::string& id = *request.vadStreamId;
  const auto state = vadStreams_.get(id);
  if (!state) throw HelperError("vad stream " + id + " is not open");
  VadManager& manager = cachedVadManager(request);
  const auto config = VoxLattice::makeSegmentationConfig(request.vadConfig);
  auto result = manager.processStreamingChunk(*request.vadAudio, *state, config, /*returnSeconds=*/true,
                                              /*timeResolution=*/3);
  vadStreams_.update(id, std::move(result.state));

  VadResponse response{.probability = result.probability};
  if (result.event) response.event = eventDTO(*result.event);
  // A chunk that completes several model chunks can both end and start speech: the
  // reply's event is the last, and the full list keeps the others.
  if (result.events.size() > 1) {
    std::vector<VadEventDTO> events;
    for (const auto& event : result.events) events.push_back(eventDTO(event));
    response.events = std::move(events);
  }
  return response;
}

void SpeechEngine::vadStreamClose(const SpeechRequest& request) {
  if (!request.vadStreamId) throw HelperError("vad_stream_close requires vad_stream_id");
  vadStreams_.close(*request.vadStreamId);
}

}  // namespace QuorvalenSpeechHelper
