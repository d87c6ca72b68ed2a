/*
 * Runs AudioHelperRuntime against a fake capture backend and checks the JSON lines it writes to a
 * captured descriptor and the diagnostics it writes on standard error. The microphone test
 * delivers the first buffer from a second thread while start() is still running on the test
 * thread. The system test checks that the probe's error comes before ready, and that ready comes
 * with the first block of audio. The failure test checks the thrown texts and that a failed start
 * writes no line at all.
 */
#include "audio-helper/AudioHelperRuntime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "audio-helper/HelperError.h"
#include "testing/FakeCaptureBackend.h"
#include "testing/LineFile.h"
#include "testing/OutputCapture.h"

namespace audiohelper {
namespace {

using namespace std::chrono_literals;
using platform::capture::FakeCaptureBackend;
using platform::capture::kFakeSystemOutputId;

// Polls up to 400 times, 5 ms apart (about 2 s), then checks once more so that a condition that
// turns true during the last sleep still passes.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Collects the "type" field of each written line, in order; a line that is not JSON makes parse
// throw and fails the test.
std::vector<std::string> types(const voxl::testing::LineFile& out) {
  std::vector<std::string> result;
  for (const auto& line : out.lines()) result.push_back(nlohmann::json::parse(line)["type"]);
  return result;
}

TEST(AudioHelperRuntime, microphoneModeIsReadyAfterTheFirstBuffer) {
  FakeCaptureBackend backend;
  backend.setDevices({{"mic", "Mic", true}});
  voxl::testing::LineFile out;
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  AudioHelperRuntime runtime(CaptureMode::microphone, std::nullopt, backend, {.outputFd = out.fd()});
  // Waits until start() has opened and started the "mic" stream, then delivers the first 480
  // samples at host time 1 s while start() is still running on the test thread.
  std::thread device([&] {
    ASSERT_TRUE(eventually([&] { return backend.stream("mic") && backend.stream("mic")->isRunning(); }));
    backend.stream("mic")->deliverFloat(std::vector<float>(480, 0.1f), 1'000'000'000ull);
  });
  runtime.start();
  device.join();
  // Fifty-nine more buffers, 10 ms apart, make 60 in all, which is the buffers=60 count the stop
  // log must report.
  for (int i = 1; i < 60; ++i) {
    backend.stream("mic")->deliverFloat(std::vector<float>(480, 0.1f), 1'000'000'000ull + i * 10'000'000ull);
  }
  ASSERT_TRUE(eventually([&] { return out.lines().size() >= 2; }));
  // Ready is the first line even though audio may already be chunked, because the chunker holds
  // its output until start() has emitted ready.
  EXPECT_EQ(out.lines()[0], R"({"type":"ready","mode":"microphone","sample_rate":16000,"encoding":"pcm16le"})");
  // The first chunk takes the first buffer's host time: 1'000'000'000 ns is 1 s, which gives 1000
  // ms.
  EXPECT_EQ(nlohmann::json::parse(out.lines()[1])["capture_start_ms"], 1000);
  runtime.stop();
  // The second stop() must do nothing more and must not fail.
  runtime.stop();
  EXPECT_NE(errors.text().find("MIC: Stop requested running=true buffers=60"), std::string::npos) << errors.text();
}

TEST(AudioHelperRuntime, systemModeIsReadyWithTheFirstBlockEvenAfterTheProbeReported) {
  FakeCaptureBackend backend;
  backend.setStreamFormat(48000, 2);
  voxl::testing::LineFile out;
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  // A 50 ms probe deadline makes the no-audio error arrive quickly while start() has already
  // returned.
  AudioHelperRuntime runtime(CaptureMode::system, std::nullopt, backend,
                             {.outputFd = out.fd(), .systemProbeDeadline = 50ms});
  runtime.start();  // returns once the stream runs, without audio
  auto* stream = backend.stream(kFakeSystemOutputId);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->isRunning());
  ASSERT_TRUE(eventually([&] { return out.lines().size() == 1; }));
  EXPECT_EQ(
      out.lines()[0],
      R"({"type":"error","message":"AudioHardwareCreateProcessTap produced no audio buffers; system audio permission may be denied."})");
  // 0.5 s of stereo: left 0.5, right -0.5 (mean 0), then left 0.5 alone (mean 0.25).
  std::vector<float> frames;
  for (int i = 0; i < 480; ++i) frames.insert(frames.end(), {0.5f, 0.5f});
  for (int b = 0; b < 25; ++b) stream->deliverFloat(frames, 2'000'000'000ull + b * 10'000'000ull);
  // Zeroes every right-channel sample; 50 blocks of 480 frames are 0.5 s at 48 kHz, about one
  // 8000-sample chunk at 16 kHz.
  for (int i = 0; i < 480; ++i) frames[2 * static_cast<size_t>(i) + 1] = 0.0f;
  for (int b = 25; b < 50; ++b) stream->deliverFloat(frames, 2'000'000'000ull + b * 10'000'000ull);
  ASSERT_TRUE(eventually([&] { return out.lines().size() == 3; }));
  // Ready follows the error because in system mode it is emitted with the first block, even after
  // the probe has reported.
  EXPECT_EQ(types(out), (std::vector<std::string>{"error", "ready", "chunk"}));
  const auto chunk = nlohmann::json::parse(out.lines()[2]);
  EXPECT_EQ(chunk["source"], "system");
  // The first block's host time of 2'000'000'000 ns becomes 2000 ms.
  EXPECT_EQ(chunk["capture_start_ms"], 2000);
  // The probe's error did not stop the stream.
  EXPECT_EQ(stream->stopCount(), 0);
  runtime.stop();
  const std::string text = errors.text();
  EXPECT_NE(text.find("CORE_AUDIO_TAP: started sample_rate=48000.0 channels=2\n"), std::string::npos) << text;
  EXPECT_LT(text.find("CORE_AUDIO_TAP: System-only capture ready\n"),
            text.find("CORE_AUDIO_TAP: First system sample buffer received\n"));
}

TEST(AudioHelperRuntime, startFailuresCarryTheirTexts) {
  FakeCaptureBackend backend;
  voxl::testing::LineFile out;
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  {
    // The fake stream refuses to start; the runtime adds its own prefix to the stream's text and
    // throws a HelperError.
    backend.setFailStart(true);
    AudioHelperRuntime runtime(CaptureMode::system, std::nullopt, backend, {.outputFd = out.fd()});
    try {
      runtime.start();
      FAIL();
    } catch (const HelperError& error) {
      EXPECT_EQ(error.message(), "Core Audio tap system capture failed: The fake stream refused to start.");
    }
    // Reset so that the microphone case below starts normally.
    backend.setFailStart(false);
  }
  {
    // The backend lists no devices here, so asking for "usb" must make start() throw a
    // HelperError.
    AudioHelperRuntime runtime(CaptureMode::microphone, "usb", backend, {.outputFd = out.fd()});
    EXPECT_THROW(runtime.start(), HelperError);
  }
  // Neither failed start wrote any line, not even an error event.
  EXPECT_TRUE(out.lines().empty());
}

}  // namespace
}  // namespace audiohelper
