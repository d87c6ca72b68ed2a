// quorvalen-audio-helper: microphone, system audio or both as 16 kHz PCM chunk events.
//
// Built a second time with VOXL_AUDIO_HELPER_TEST_SWITCH as audio-helper-with-test-switch,
// the program the end-to-end tests start to make the echo canceller fail; the shipped
// program has no such switch.
#include <cstdlib>

#include "audio-helper/AudioHelperMain.h"
#include "platform/capture/CaptureBackend.h"
#include "platform/concurrency/StopSignals.h"

int main(int argc, char** argv) {
  // First, so that every thread started later leaves SIGINT and SIGTERM to the handler.
  platform::concurrency::StopSignals::block();
  auto backend = platform::capture::makePulseAudioBackend();
  audiohelper::AudioHelperRuntime::Options options;
#ifdef VOXL_AUDIO_HELPER_TEST_SWITCH
  // The end-to-end tests' switch: make the echo canceller refuse a frame.
  if (const char* frames = std::getenv("VOXL_TEST_FAIL_ECHO_CANCELLER_AFTER_FRAMES")) {
    options.mixed.canceller.failCaptureAfterFrames = std::strtoll(frames, nullptr, 10);
  }
#endif
  return audiohelper::runAudioHelper({argv, argv + argc}, *backend, std::move(options));
}
