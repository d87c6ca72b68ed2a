#pragma once
// The audio helper's event writer: one JSON object per line on standard output, lines
// from every thread written whole and one after another, on the shared JSON-lines core.
//
//   JsonEmitter emitter;
//   emitter.ready(CaptureMode::microphone);
//   // {"type":"ready","mode":"microphone","sample_rate":16000,"encoding":"pcm16le"}
//   emitter.chunk(AudioSource::microphone, pcm16, 10500);
//   emitter.close();   // before exiting: no line is ever cut in half

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio-helper/AudioSource.h"
#include "audio-helper/CaptureMode.h"
#include "platform/capture/InputDevice.h"
#include "platform/jsonlines/JsonLineEmitter.h"

namespace audiohelper {

class JsonEmitter {
 public:
  explicit JsonEmitter(int fd = STDOUT_FILENO);

  // Writes the object as one line and returns once it is written, or dropped (not a
  // JSON object, not serialisable, or the emitter is closed).
  void emit(const nlohmann::ordered_json& object);

  void ready(CaptureMode mode);
  void error(const std::string& message);
  void inputDevices(const std::vector<platform::capture::InputDevice>& devices);
  // `pcm16`: signed 16-bit little-endian mono samples at 16 kHz; the key
  // capture_start_ms is written only when the start is known.
  void chunk(AudioSource source, std::span<const uint8_t> pcm16, std::optional<int64_t> captureStartMs);

  // Waits for the line being written, then drops every later one. For the exit path.
  void close();

 private:
  platform::concurrency::JsonLineEmitter core_;
  std::mutex mutex_;  // guards closed_, held across a write so close() waits for it
  bool closed_ = false;
};

}  // namespace audiohelper
