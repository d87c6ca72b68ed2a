/*
 * Builds the failure and heartbeat envelopes and writes every reply type as ordered JSON, so keys
 * come out in the order they are assigned and an unset optional adds no key. The envelope's
 * to_json nests result, diarization and vad through the overloads here, and each overload first
 * resets its target to an empty object.
 */
#include "speech-helper/SpeechEnvelope.h"

#include <nlohmann/json.hpp>

#include "speech-helper/internal/Utf8.h"

namespace QuorvalenSpeechHelper {

SpeechEnvelope SpeechEnvelope::failure(const std::string& errorText) {
  // Only the error text passes through validUtf8; every other string field is written as given.
  return SpeechEnvelope{.ok = false, .error = internal::validUtf8(errorText)};
}

SpeechEnvelope SpeechEnvelope::heartbeat(double elapsedSeconds) {
  return SpeechEnvelope{
      .ok = true, .event = "heartbeat", .elapsedSeconds = elapsedSeconds, .message = kHeartbeatMessage};
}

void to_json(nlohmann::ordered_json& json, const DiarizationSegment& segment) {
  json = nlohmann::ordered_json::object();
  json["start"] = segment.start;
  json["end"] = segment.end;
  json["speaker_index"] = segment.speakerIndex;
}

void to_json(nlohmann::ordered_json& json, const DiarizationResponse& response) {
  json = nlohmann::ordered_json::object();
  json["segments"] = response.segments;
}

void to_json(nlohmann::ordered_json& json, const VadSegmentDTO& segment) {
  json = nlohmann::ordered_json::object();
  json["start"] = segment.start;
  json["end"] = segment.end;
  json["duration"] = segment.duration;
}

void to_json(nlohmann::ordered_json& json, const VadEventDTO& event) {
  json = nlohmann::ordered_json::object();
  json["kind"] = event.kind;
  if (event.time) json["time"] = *event.time;
}

// Starting from an empty object makes a VadResponse with nothing set serialise as {} rather than
// null.
void to_json(nlohmann::ordered_json& json, const VadResponse& response) {
  json = nlohmann::ordered_json::object();
  if (response.segments) json["segments"] = *response.segments;
  // Unlike the other fields, the probability is written through float32JsonValue instead of being
  // assigned directly.
  if (response.probability) json["probability"] = float32JsonValue(*response.probability);
  if (response.event) json["event"] = *response.event;
  if (response.events) json["events"] = *response.events;
}

void to_json(nlohmann::ordered_json& json, const SpeechEnvelope& envelope) {
  json = nlohmann::ordered_json::object();
  json["ok"] = envelope.ok;
  if (envelope.result) json["result"] = *envelope.result;
  if (envelope.diarization) json["diarization"] = *envelope.diarization;
  if (envelope.vad) json["vad"] = *envelope.vad;
  if (envelope.error) json["error"] = *envelope.error;
  if (envelope.event) json["event"] = *envelope.event;
  if (envelope.progress) json["progress"] = *envelope.progress;
  if (envelope.elapsedSeconds) json["elapsed_seconds"] = *envelope.elapsedSeconds;
  if (envelope.message) json["message"] = *envelope.message;
}

}  // namespace QuorvalenSpeechHelper
