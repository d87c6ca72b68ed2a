/*
 * Builds each event as an ordered JSON object, so keys are written in insertion order, and sends
 * it through emit(). emit() holds the mutex across the core's write. close() takes the same mutex,
 * so it waits for a line in progress, and every later event is dropped.
 */
#include "audio-helper/JsonEmitter.h"

#include <nlohmann/json.hpp>

#include "audio-helper/internal/Base64.h"

namespace audiohelper {

JsonEmitter::JsonEmitter(int fd) : core_("quorvalen.audiohelper.emit", fd) {}

void JsonEmitter::emit(const nlohmann::ordered_json& object) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  core_.emit(object);
}

void JsonEmitter::ready(CaptureMode mode) {
  nlohmann::ordered_json event;
  event["type"] = "ready";
  event["mode"] = rawValue(mode);
  // Fixed at 16000 whatever the capture rate; chunks are expected at that rate.
  event["sample_rate"] = 16000;
  event["encoding"] = "pcm16le";
  emit(event);
}

void JsonEmitter::error(const std::string& message) {
  nlohmann::ordered_json event;
  event["type"] = "error";
  event["message"] = message;
  emit(event);
}

void JsonEmitter::inputDevices(const std::vector<platform::capture::InputDevice>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& device : devices) {
    nlohmann::ordered_json entry;
    entry["id"] = device.id;
    entry["label"] = device.label;
    entry["is_default"] = device.isDefault;
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json event;
  event["type"] = "input_devices";
  event["devices"] = std::move(list);
  emit(event);
}

void JsonEmitter::chunk(AudioSource source, std::span<const uint8_t> pcm16, std::optional<int64_t> captureStartMs) {
  nlohmann::ordered_json event;
  event["type"] = "chunk";
  event["source"] = rawValue(source);
  // The raw little-endian bytes are base64-encoded into a string.
  event["payload"] = internal::base64Encode(pcm16);
  // The key is omitted, not set to null, when no start is known.
  if (captureStartMs) event["capture_start_ms"] = *captureStartMs;
  emit(event);
}

void JsonEmitter::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace audiohelper
