#pragma once
// One line of serve mode: a reply, an error, a heartbeat or a warm-up progress report,
// with the diarization and voice-activity replies it may carry.
//
//   SpeechEnvelope::failure("transcribe requires audio_path");
//   // {"ok":false,"error":"transcribe requires audio_path"}
//   SpeechEnvelope::heartbeat(5.0);
//   // {"ok":true,"event":"heartbeat","elapsed_seconds":5.0,"message":"Preparing speech model"}
//
// Keys come in the order of the fields; absent optionals are left out, never null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "speech-helper/SpeechResponse.h"

namespace QuorvalenSpeechHelper {

struct DiarizationSegment {
  double start = 0.0;             // seconds
  double end = 0.0;               // seconds
  std::int64_t speakerIndex = 0;  // "speaker_index"

  bool operator==(const DiarizationSegment&) const = default;
};

struct DiarizationResponse {
  std::vector<DiarizationSegment> segments;

  bool operator==(const DiarizationResponse&) const = default;
};

struct VadSegmentDTO {
  double start = 0.0;     // seconds
  double end = 0.0;       // seconds
  double duration = 0.0;  // end - start

  bool operator==(const VadSegmentDTO&) const = default;
};

struct VadEventDTO {
  std::string kind;            // "speech_start" or "speech_end"
  std::optional<double> time;  // seconds from the start of the stream

  bool operator==(const VadEventDTO&) const = default;
};

struct VadResponse {
  std::optional<std::vector<VadSegmentDTO>> segments;  // reply to "vad_segment"
  std::optional<float> probability;                    // reply to "vad_stream_chunk"
  std::optional<VadEventDTO> event;                    // the last speech start or end in that chunk
  // Every event of the chunk, in stream order; only when it produced more than one.
  std::optional<std::vector<VadEventDTO>> events;

  bool operator==(const VadResponse&) const = default;
};

struct SpeechEnvelope {
  bool ok = true;
  std::optional<SpeechResponse> result;
  std::optional<DiarizationResponse> diarization;
  std::optional<VadResponse> vad;
  std::optional<std::string> error;
  std::optional<std::string> event;
  std::optional<double> progress;
  std::optional<double> elapsedSeconds;  // "elapsed_seconds"
  std::optional<std::string> message;

  static constexpr const char* kHeartbeatMessage = "Preparing speech model";

  // { ok false, error }; broken UTF-8 in the text becomes U+FFFD so the line can be written.
  static SpeechEnvelope failure(const std::string& errorText);
  // { ok true, event "heartbeat", elapsed_seconds, message "Preparing speech model" }.
  static SpeechEnvelope heartbeat(double elapsedSeconds);

  bool operator==(const SpeechEnvelope&) const = default;
};

void to_json(nlohmann::ordered_json& json, const DiarizationSegment& segment);
void to_json(nlohmann::ordered_json& json, const DiarizationResponse& response);
void to_json(nlohmann::ordered_json& json, const VadSegmentDTO& segment);
void to_json(nlohmann::ordered_json& json, const VadEventDTO& event);
void to_json(nlohmann::ordered_json& json, const VadResponse& response);
void to_json(nlohmann::ordered_json& json, const SpeechEnvelope& envelope);

}  // namespace QuorvalenSpeechHelper
