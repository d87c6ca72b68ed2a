// The voice-activity commands: whole-file segmentation and live streams.
#include "speech-helper/SpeechEngine.h"

#include "speech-helper/HelperError.h"
#include "speech-helper/internal/ModelFolder.h"

namespace QuorvalenSpeechHelper {

namespace fs = std::filesystem;
using internal::pathExists;
using internal::isCompleteModelFolder;

namespace {

void requireVadModel(const fs::path& folder) {
  if (!isCompleteModelFolder(folder / "companions/vad/silero-vad-unified-256ms-v6.0.0.mlmodelc")) {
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
