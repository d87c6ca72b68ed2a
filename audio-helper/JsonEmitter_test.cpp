/*
 * Tests the JSON lines JsonEmitter writes to a file descriptor: each event type carries only its
 * own keys, and nothing is written once the emitter is closed.
 */
#include "audio-helper/JsonEmitter.h"

#include <gtest/gtest.h>

#include "testing/LineFile.h"

namespace audiohelper {
namespace {

TEST(JsonEmitter, writesEachEventWithExactlyItsKeys) {
  voxl::testing::LineFile out;
  JsonEmitter emitter(out.fd());
  // A ready event always carries sample_rate 16000 and encoding pcm16le next to the mode it is
  // given.
  emitter.ready(CaptureMode::mixed);
  emitter.error("Selected microphone is unavailable.");
  // An empty device list is still written, as "devices":[].
  emitter.inputDevices({});
  // The slash in the second id comes out escaped as "\/" in the expected line, and the payloads
  // below escape it the same way.
  emitter.inputDevices({{"alsa_input.usb", "USB Mic", true}, {"b/c", "Other", false}});
  const uint8_t pcm[] = {0x01, 0x00, 0xff, 0x7f, 0x00};
  emitter.chunk(AudioSource::microphone, pcm, 10500);
  // With no capture start time the capture_start_ms key is left out, while a negative time (next
  // call) is written as it is.
  emitter.chunk(AudioSource::system, pcm, std::nullopt);
  emitter.chunk(AudioSource::system, pcm, -1063);
  const std::vector<std::string> expected = {
      R"({"type":"ready","mode":"mixed","sample_rate":16000,"encoding":"pcm16le"})",
      R"({"type":"error","message":"Selected microphone is unavailable."})",
      R"({"type":"input_devices","devices":[]})",
      R"({"type":"input_devices","devices":[{"id":"alsa_input.usb","label":"USB Mic","is_default":true},{"id":"b\/c","label":"Other","is_default":false}]})",
      R"({"type":"chunk","source":"microphone","payload":"AQD\/fwA=","capture_start_ms":10500})",
      R"({"type":"chunk","source":"system","payload":"AQD\/fwA="})",
      R"({"type":"chunk","source":"system","payload":"AQD\/fwA=","capture_start_ms":-1063})",
  };
  EXPECT_EQ(out.lines(), expected);
}

// After close() every later call writes nothing, whatever the event type.
TEST(JsonEmitter, writesNothingOnceClosed) {
  voxl::testing::LineFile out;
  JsonEmitter emitter(out.fd());
  emitter.error("before");
  emitter.close();
  emitter.error("after");
  emitter.ready(CaptureMode::system);
  EXPECT_EQ(out.lines(), std::vector<std::string>{R"({"type":"error","message":"before"})"});
}

}  // namespace
}  // namespace audiohelper
