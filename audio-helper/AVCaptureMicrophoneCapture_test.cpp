/*
 * Tests the microphone capture against a fake capture backend: device choice and its error texts,
 * the start-up handshake, a buffer that comes before the wait, failures after start-up, and
 * repeated stops. The fixture builds each capture with a chunk accumulator and JSON emitter that
 * write into a LineFile, and a logger that collects lines under a mutex because the capture logs
 * from the caller's, the stream's and the stopper's threads. startError turns a start() into its
 * failure text, so each case compares plain strings. Background threads stand in for the device
 * and deliver buffers, failures or stops while start() waits.
 */
#include "audio-helper/AVCaptureMicrophoneCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio-helper/HelperError.h"
#include "testing/FakeCaptureBackend.h"
#include "testing/LineFile.h"

namespace audiohelper {
namespace {

using namespace std::chrono_literals;
using platform::capture::CaptureError;
using platform::capture::FakeCaptureBackend;

class MicrophoneCaptureTest : public ::testing::Test {
 protected:
  // The third field marks the default device; mic-1 is the default unless a test replaces the
  // list.
  MicrophoneCaptureTest() { backend.setDevices({{"mic-1", "Built-in", true}, {"mic-2", "USB", false}}); }

  std::unique_ptr<AVCaptureMicrophoneCapture> make(std::optional<std::string> id = std::nullopt,
                                                   std::chrono::milliseconds timeout = 1500ms) {
    return std::make_unique<AVCaptureMicrophoneCapture>(
        chunker, emitter, std::move(id),
        [this](const std::string& line) {
          // Guarded because log lines come from the stream's and the stopper's threads as well as
          // the test's.
          std::lock_guard lock(logMutex);
          log.push_back(line);
        },
        backend, timeout);
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex);
    // Returned by value, so the caller reads a snapshot while other threads may still log.
    return log;
  }

  // The start's failure text, or "" when it started.
  std::string startError(AVCaptureMicrophoneCapture& capture) {
    try {
      capture.start();
      return "";
    } catch (const HelperError& error) {
      return error.message();
    }
  }

  // Collects the emitter's output lines; the chunker writes its chunks through the same emitter.
  voxl::testing::LineFile out;
  JsonEmitter emitter{out.fd()};
  ChunkAccumulator chunker{emitter, CaptureMode::microphone};
  FakeCaptureBackend backend;
  std::mutex logMutex;
  std::vector<std::string> log;
};

TEST_F(MicrophoneCaptureTest, choosesTheNamedOrDefaultDeviceOrFailsWithItsText) {
  struct Case {
    std::vector<platform::capture::InputDevice> devices;
    std::optional<std::string> id;
    std::optional<CaptureError> openError;
    std::string error;  // empty: opens `opened`
    std::string opened;
  };
  // Cases in order: the default by its flag, a named device, an unknown id, no default, an empty
  // list, an attach failure on open, and a device that vanishes on open.
  const Case cases[] = {
      {{{"mic-1", "A", false}, {"mic-2", "B", true}}, std::nullopt, std::nullopt, "", "mic-2"},
      {{{"mic-1", "A", false}, {"mic-2", "B", true}}, "mic-1", std::nullopt, "", "mic-1"},
      {{{"mic-1", "A", true}}, "nope", std::nullopt, "Selected microphone is unavailable.", ""},
      {{{"mic-1", "A", false}}, std::nullopt, std::nullopt, "Default microphone is unavailable.", ""},
      {{}, std::nullopt, std::nullopt, "Default microphone is unavailable.", ""},
      {{{"mic-1", "A", true}},
       std::nullopt,
       CaptureError(CaptureError::Kind::attachFailed, "refused"),
       "Unable to attach the default microphone input.",
       ""},
      {{{"mic-1", "A", true}},
       "mic-1",
       CaptureError(CaptureError::Kind::deviceNotFound, "gone"),
       "Selected microphone is unavailable.",
       ""},
  };
  for (const Case& c : cases) {
    // The expected error or opened id identifies each case in failure output.
    SCOPED_TRACE(c.error + c.opened);
    backend.setDevices(c.devices);
    backend.setOpenError(c.openError);
    try {
      // Construction alone chooses and opens the device; start() is not called.
      make(c.id);
      EXPECT_EQ(c.error, "");
      ASSERT_NE(backend.stream(c.opened), nullptr);
    } catch (const HelperError& error) {
      EXPECT_EQ(error.message(), c.error);
    }
  }
  // An unreachable server is the capture layer's own error.
  backend.setListError(CaptureError(CaptureError::Kind::serverUnavailable, "Could not connect"));
  // Listing fails before any device is chosen, and that error is not turned into a HelperError.
  EXPECT_THROW(make(), CaptureError);
}

TEST_F(MicrophoneCaptureTest, startReturnsWithTheFirstBufferAndStreamsResampledChunks) {
  auto capture = make("mic-2");
  auto* stream = backend.stream("mic-2");
  std::thread device([&] {
    // Delivery starts after start() has begun waiting.
    std::this_thread::sleep_for(50ms);
    // 1 s at 48 kHz in 10 ms buffers, time-stamped from 5 s on.
    for (int i = 0; i < 100; ++i) {
      // Timestamps are nanoseconds: 5'000'000'000 is 5 s, each buffer 10 ms later; 480 samples per
      // buffer make 48 000 samples in all.
      stream->deliverFloat(std::vector<float>(480, 0.5f), 5'000'000'000ull + i * 10'000'000ull);
    }
  });
  EXPECT_EQ(startError(*capture), "");
  device.join();
  // Chunks are written by the accumulator, so the test waits for it before reading the output.
  chunker.waitUntilIdle();
  const auto lines = out.lines();
  // 1 s at 48 kHz becomes 16 000 samples at 16 kHz, which the accumulator splits into two chunks
  // of 8000.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["capture_start_ms"], 5000);
  // The second chunk starts 8000 samples, 0.5 s at 16 kHz, after the first: 5000 + 500 = 5500 ms.
  EXPECT_EQ(nlohmann::json::parse(lines[1])["capture_start_ms"], 5500);
  const auto written = logLines();
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[0], "MIC: AVCAPTURE session started");
  // rfind at position 0 tests for a prefix; the elapsed milliseconds vary from run to run.
  EXPECT_EQ(written[1].rfind("MIC: AVCAPTURE first buffer arrived after ", 0), 0u) << written[1];
  EXPECT_EQ(written[1].substr(written[1].size() - 2), "ms");
  capture->stop();
  // All 100 buffers are counted, though they made only two chunks.
  EXPECT_EQ(logLines().back(), "MIC: Stop requested running=true buffers=100");
}

TEST_F(MicrophoneCaptureTest, startFailsWithTheHandshakeTexts) {
  {
    SCOPED_TRACE("no buffers");
    // No buffers at all: the 100 ms timeout ends the wait.
    auto capture = make(std::nullopt, 100ms);
    EXPECT_EQ(startError(*capture), "Microphone capture produced no audio buffers during startup.");
    // Only the prefix is checked; the elapsed time that follows varies.
    EXPECT_EQ(logLines().back().rfind(
                  "MIC: AVCAPTURE no microphone buffers received within 1500ms running=true elapsed_ms=", 0),
              0u);
  }
  {
    SCOPED_TRACE("buffers of an unusable format");
    auto capture = make(std::nullopt, 100ms);
    std::thread device([&] {
      std::this_thread::sleep_for(20ms);
      // 96 zero bytes marked as int24 are rejected by sample extraction, so start-up sees no
      // buffer and times out.
      const std::vector<uint8_t> bytes(96, 0);
      platform::capture::CaptureBuffer buffer{.bytes = std::as_bytes(std::span(bytes)),
                                              .encoding = platform::capture::SampleEncoding::int24};
      backend.stream("mic-1")->deliver(buffer);
    });
    EXPECT_EQ(startError(*capture), "Microphone capture produced no audio buffers during startup.");
    device.join();
  }
  {
    SCOPED_TRACE("stream does not start");
    // The fake stream's start throws, which start() turns into its own text; the flag is cleared
    // again for later cases.
    backend.setFailStart(true);
    auto capture = make();
    EXPECT_EQ(startError(*capture), "Microphone capture session failed to start.");
    backend.setFailStart(false);
  }
  struct FailureCase {
    const char* name;
    std::function<void(platform::capture::FakeCaptureStream&)> failure;
    std::string startError;
    std::string logLine;
  };
  // Failures before the first buffer: each gives start()'s error text and a log line with the
  // server's own wording.
  const FailureCase failures[] = {
      {"stream ended by the server", [](auto& stream) { stream.end(); },
       "Microphone capture session stopped before the first buffer arrived.",
       "MIC: capture stream ended: The audio record stream was ended by the server."},
      {"stream failed with the server's description",
       [](auto& stream) { stream.fail("The audio record stream failed: Connection terminated"); },
       "The audio record stream failed: Connection terminated",
       "MIC: capture stream failed: The audio record stream failed: Connection terminated"},
      {"stream failed without a description", [](auto& stream) { stream.fail(""); },
       "Microphone capture session failed.", "MIC: capture stream failed (no description)"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    auto capture = make();
    std::thread device([&] {
      // The delay lets start() reach its wait before the failure arrives.
      std::this_thread::sleep_for(30ms);
      c.failure(*backend.stream("mic-1"));
    });
    EXPECT_EQ(startError(*capture), c.startError);
    device.join();
    const auto lines = logLines();
    // The log line is searched for, since other lines may follow it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.logLine), lines.end());
  }
  {
    SCOPED_TRACE("stop while waiting");
    auto capture = make();
    // A stop from another thread during the wait resolves the handshake with the stop text.
    std::thread stopper([&] {
      std::this_thread::sleep_for(30ms);
      capture->stop();
    });
    EXPECT_EQ(startError(*capture), "Microphone capture stopped before startup completed.");
    stopper.join();
    // start() logs nothing when it throws, so stop()'s line is last, with no buffer counted.
    EXPECT_EQ(logLines().back(), "MIC: Stop requested running=true buffers=0");
  }
  // Every handshake failure above went to the caller as an exception and none to the output.
  EXPECT_TRUE(out.lines().empty()) << "start-up failures are the caller's to report";
}

TEST_F(MicrophoneCaptureTest, aBufferBeforeTheWaitConfirmsAtOnce) {
  auto capture = make();
  auto* stream = backend.stream("mic-1");
  // The fake delivers synchronously on this thread; the stream is not started yet but
  // a buffer delivered during start() (here: right before) must still confirm it.
  std::thread device([&] {
    while (stream->startCount() == 0) std::this_thread::sleep_for(1ms);
    stream->deliverFloat(std::vector<float>(480, 0.1f));
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(startError(*capture), "");
  device.join();
  // Well below the 1500 ms timeout, so the buffer ended the wait rather than the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms);
}

TEST_F(MicrophoneCaptureTest, aFailureAfterStartupIsOneErrorEventAndStopsTheCapture) {
  auto capture = make();
  auto* stream = backend.stream("mic-1");
  std::thread device([&] {
    std::this_thread::sleep_for(20ms);
    stream->deliverFloat(std::vector<float>(480, 0.1f));
  });
  ASSERT_EQ(startError(*capture), "");
  device.join();
  // Two failures after start-up; the second is sent right after the first.
  stream->fail("The audio record stream failed: Connection terminated");
  stream->fail("again");
  // The stop runs on the capture's own stopper thread; polls for up to 500 ms.
  for (int i = 0; i < 100 && stream->stopCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(stream->stopCount(), 1);
  // Exactly one error event, carrying the server's description, for the two failures.
  EXPECT_EQ(out.lines(), std::vector<std::string>{
                             R"({"type":"error","message":"The audio record stream failed: Connection terminated"})"});
  // Buffers after the stop are not delivered.
  EXPECT_FALSE(stream->deliverFloat(std::vector<float>(480, 0.1f)));
  // Destruction joins the stopper and stops the stream without calling stop(), so only the
  // stopper's stop() logged a line.
  capture.reset();
  size_t stopLines = 0;
  for (const auto& line : logLines()) stopLines += line.rfind("MIC: Stop requested", 0) == 0;
  EXPECT_EQ(stopLines, 1u);
}

TEST_F(MicrophoneCaptureTest, anEndAfterStartupIsReportedAsAnUnexpectedStop) {
  auto capture = make();
  auto* stream = backend.stream("mic-1");
  std::thread device([&] {
    std::this_thread::sleep_for(20ms);
    stream->deliverFloat(std::vector<float>(480, 0.1f));
  });
  ASSERT_EQ(startError(*capture), "");
  device.join();
  // An end after start-up is treated as a failure and also stops the capture.
  stream->end();
  for (int i = 0; i < 100 && stream->stopCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(stream->stopCount(), 1);
  EXPECT_EQ(out.lines(), std::vector<std::string>{
                             R"({"type":"error","message":"Microphone capture session stopped unexpectedly."})"});
  const auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "MIC: capture stream ended: The audio record stream was ended by the server."),
            lines.end());
}

TEST_F(MicrophoneCaptureTest, stopTwiceWritesTwoLines) {
  auto capture = make();
  // Before any start: both calls log, with the stream not running and no buffers counted.
  capture->stop();
  capture->stop();
  size_t stopLines = 0;
  for (const auto& line : logLines()) stopLines += line.rfind("MIC: Stop requested running=false buffers=0", 0) == 0;
  EXPECT_EQ(stopLines, 2u);
}

}  // namespace
}  // namespace audiohelper
