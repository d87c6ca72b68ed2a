// quorvalen-audio-helper: microphone, system audio or both as 16 kHz PCM chunk events.
#include "audio-helper/AudioHelperMain.h"
#include "platform/capture/CaptureBackend.h"
#include "platform/concurrency/StopSignals.h"

int main(int argc, char** argv) {
  // First, so that every thread started later leaves SIGINT and SIGTERM to the handler.
  platform::concurrency::StopSignals::block();
  auto backend = platform::capture::makePulseAudioBackend();
  return audiohelper::runAudioHelper({argv, argv + argc}, *backend, {});
}
