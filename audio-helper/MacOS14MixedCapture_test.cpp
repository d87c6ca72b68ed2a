/*
 * Tests the mixed clock, and the mixed capture against a fake capture backend: start-up, chunk
 * times, failure texts before and after start-up, and that only one failure is reported. Because
 * start() blocks until both sources deliver, each capture test starts it while a device thread
 * waits for both fake streams to run and then feeds them. Standard error is captured so the log
 * lines can be checked.
 */
#include "audio-helper/MacOS14MixedCapture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "audio-helper/HelperError.h"
#include "audio-helper/MacOS14MixedClock.h"
#include "testing/FakeCaptureBackend.h"
#include "testing/LineFile.h"
#include "testing/OutputCapture.h"

namespace audiohelper {
namespace {

using namespace std::chrono_literals;
using platform::capture::FakeCaptureBackend;
using platform::capture::kFakeSystemOutputId;

TEST(MacOS14MixedClock, measuresFromTheFirstTimeEitherSourceReports) {
  MacOS14MixedClock clock;
  // The first call sets the anchor, so 5 s becomes 0.
  EXPECT_EQ(clock.relativeSeconds(5'000'000'000), 0.0);
  EXPECT_EQ(clock.relativeSeconds(5'250'000'000), 0.25);
  // Before the anchor (the other source stamped earlier): negative, not wrapped around.
  EXPECT_EQ(clock.relativeSeconds(4'900'000'000), -0.1);
  // A time of 0 lies 5 s before the anchor and gives -5.0.
  EXPECT_EQ(clock.relativeSeconds(0), -5.0);
}

class MixedCaptureTest : public ::testing::Test {
 protected:
  // One device, "mic", marked as the default, so a capture made without an id uses it.
  MixedCaptureTest() { backend.setDevices({{"mic", "Mic", true}}); }

  std::unique_ptr<MacOS14MixedCapture> make(std::optional<std::string> id = std::nullopt) {
    // Short deadlines keep the failure cases fast; the probe deadline of 300 ms is longer than the
    // 150 ms start-up deadline.
    return std::make_unique<MacOS14MixedCapture>(
        chunker, emitter, id, backend,
        MacOS14MixedCapture::Options{.startupDeadline = 150ms, .systemProbeDeadline = 300ms});
  }

  // Starts `capture` while a device thread runs `feed` once the streams run.
  std::string startWith(MacOS14MixedCapture& capture, const std::function<void()>& feed) {
    std::thread device([&] {
      // Polls up to 200 times at 2 ms, about 400 ms, for both streams to run, and then feeds even
      // if they never did.
      for (int i = 0;
           i < 200 && !(backend.stream("mic") && backend.stream("mic")->isRunning() &&
                        backend.stream(kFakeSystemOutputId) && backend.stream(kFakeSystemOutputId)->isRunning());
           ++i) {
        std::this_thread::sleep_for(2ms);
      }
      feed();
    });
    std::string error;
    try {
      capture.start();
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Joined only after start() returns, so the feed has finished before the result is checked.
    device.join();
    return error;
  }

  void feedBoth(int blocks, float micLevel = 0.1f) {
    for (int b = 0; b < blocks; ++b) {
      // Block b is stamped 1 s + b·10 ms on both streams, so both sources share the anchor at 1 s.
      const uint64_t t = 1'000'000'000ull + static_cast<uint64_t>(b) * 10'000'000ull;
      backend.stream(kFakeSystemOutputId)->deliverFloat(std::vector<float>(480, 0.0f), t);
      backend.stream("mic")->deliverFloat(std::vector<float>(480, micLevel), t);
    }
  }

  voxl::testing::OutputCapture errors{STDERR_FILENO};
  voxl::testing::LineFile out;
  JsonEmitter emitter{out.fd()};
  ChunkAccumulator chunker{emitter, CaptureMode::mixed};
  FakeCaptureBackend backend;
};

TEST_F(MixedCaptureTest, startsOnceBothSourcesDeliverAndChunksThemApart) {
  auto capture = make();
  // One block lets start() return; with the following 100 blocks the system source yields chunks
  // starting at 0 and 500 ms on the mixed clock.
  EXPECT_EQ(startWith(*capture, [&] { feedBoth(1); }), "");
  feedBoth(100);
  chunker.waitUntilIdle();
  std::vector<int64_t> system, microphone;
  for (const auto& line : out.lines()) {
    const auto event = nlohmann::json::parse(line);
    ASSERT_EQ(event["type"], "chunk");
    // Both on the mixed clock, anchored at the first block (1 s).
    (event["source"] == "system" ? system : microphone).push_back(event["capture_start_ms"]);
  }
  EXPECT_EQ(system, (std::vector<int64_t>{0, 500}));
  ASSERT_GE(microphone.size(), 1u);
  EXPECT_EQ(microphone[0], 0);
  const std::string text = errors.text();
  EXPECT_NE(text.find("MIXED: Using Core Audio tap system audio source\n"), std::string::npos);
  EXPECT_NE(text.find("MIXED: WebRTC APM echo cancellation enabled\n"), std::string::npos);
  EXPECT_NE(text.find("MIXED: First system sample buffer received\n"), std::string::npos);
  EXPECT_NE(text.find("MIXED: First microphone sample buffer received\n"), std::string::npos);
  capture->stop();
  // The second stop() does nothing.
  capture->stop();
  EXPECT_FALSE(backend.stream("mic")->isRunning());
}

TEST_F(MixedCaptureTest, failsTheStartWithItsTexts) {
  {
    SCOPED_TRACE("only the microphone delivers");
    auto capture = make();
    // Only the microphone delivers, so the 150 ms deadline passes and start() throws the deadline
    // text.
    EXPECT_EQ(
        startWith(*capture, [&] { backend.stream("mic")->deliverFloat(std::vector<float>(480, 0.1f), 1'000'000'000); }),
        "Mixed capture did not receive microphone and system audio during startup.");
    // The system source's own report comes later and is ignored.
    std::this_thread::sleep_for(350ms);
    // The 350 ms wait outlasts the 300 ms probe deadline; the system source's later failure finds
    // a failure already recorded and writes no event.
    EXPECT_TRUE(out.lines().empty());
  }
  {
    SCOPED_TRACE("unknown microphone");
    EXPECT_THROW(
        {
          try {
            // An unknown microphone id already fails in the constructor.
            make("nope");
          } catch (const HelperError& e) {
            EXPECT_STREQ(e.what(), "Selected microphone is unavailable.");
            throw;
          }
        },
        HelperError);
  }
  {
    SCOPED_TRACE("the system source does not start");
    auto capture = make();
    backend.setFailStart(true);
    // With the fake backend refusing every start, start() throws the refusal, and the microphone
    // is left stopped.
    EXPECT_EQ(startWith(*capture, [] {}), "The fake stream refused to start.");
    backend.setFailStart(false);
    EXPECT_FALSE(backend.stream("mic")->isRunning());
  }
  {
    SCOPED_TRACE("a source fails while waiting");
    auto capture = make();
    // A failure while start() waits becomes start()'s exception, with the stream's description as
    // its text.
    EXPECT_EQ(startWith(*capture, [&] { backend.stream(kFakeSystemOutputId)->fail("The output went away."); }),
              "The output went away.");
  }
  // None of the start-up failures above wrote an event.
  EXPECT_TRUE(out.lines().empty());
}

TEST_F(MixedCaptureTest, reportsOnlyTheFirstFailureAfterStartup) {
  auto capture = make();
  ASSERT_EQ(startWith(*capture, [&] { feedBoth(1); }), "");
  backend.stream(kFakeSystemOutputId)->fail("The audio record stream failed: Connection terminated");
  // Two failures after start-up: only the first becomes an error event.
  backend.stream("mic")->fail("The audio record stream was ended by the server.");
  // Waits up to about 400 ms for the stop task to stop the microphone.
  for (int i = 0; i < 200 && backend.stream("mic")->stopCount() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(out.lines(), std::vector<std::string>{
                             R"({"type":"error","message":"The audio record stream failed: Connection terminated"})"});
  EXPECT_GE(backend.stream("mic")->stopCount(), 1);
}

TEST_F(MixedCaptureTest, microphoneFailuresAfterStartupUseTheCaptureTexts) {
  struct Case {
    const char* name;
    std::function<void(platform::capture::FakeCaptureStream&)> failure;
    std::string event;
    std::string standardError;
  };
  // Each case pairs a kind of microphone failure with its error event and its standard-error line.
  const Case cases[] = {
      {"ended by the server", [](auto& stream) { stream.end(); },
       R"({"type":"error","message":"Microphone capture session stopped unexpectedly."})",
       "MIC: capture stream ended: The audio record stream was ended by the server.\n"},
      {"failed without a description", [](auto& stream) { stream.fail(""); },
       R"({"type":"error","message":"Microphone capture session failed."})",
       "MIC: capture stream failed (no description)\n"},
      {"failed with a description", [](auto& stream) { stream.fail("The audio record stream failed: Broken pipe"); },
       R"({"type":"error","message":"The audio record stream failed: Broken pipe"})",
       "MIC: capture stream failed: The audio record stream failed: Broken pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh output file per case keeps each case's events apart; the backend and the captured
    // standard error are shared.
    voxl::testing::LineFile caseOut;
    JsonEmitter caseEmitter{caseOut.fd()};
    ChunkAccumulator caseChunker{caseEmitter, CaptureMode::mixed};
    auto capture = std::make_unique<MacOS14MixedCapture>(
        caseChunker, caseEmitter, std::nullopt, backend,
        MacOS14MixedCapture::Options{.startupDeadline = 500ms, .systemProbeDeadline = 300ms});
    ASSERT_EQ(startWith(*capture, [&] { feedBoth(1); }), "");
    c.failure(*backend.stream("mic"));
    for (int i = 0; i < 200 && backend.stream("mic")->stopCount() == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(caseOut.lines(), std::vector<std::string>{c.event});
    EXPECT_NE(errors.text().find(c.standardError), std::string::npos);
    // Destroying the capture joins its stop task before the next case reuses the backend.
    capture.reset();
  }
}

TEST_F(MixedCaptureTest, aCancellerFailureIsOneErrorEvent) {
  auto capture = std::make_unique<MacOS14MixedCapture>(
      chunker, emitter, std::nullopt, backend,
      MacOS14MixedCapture::Options{.startupDeadline = 500ms, .canceller = {.failCaptureAfterFrames = 5}});
  ASSERT_EQ(startWith(*capture, [&] { feedBoth(1); }), "");
  feedBoth(20);
  chunker.waitUntilIdle();
  // The only line is the error, with the pipeline prefix before the canceller's text, and no chunk
  // is written.
  EXPECT_EQ(
      out.lines(),
      std::vector<std::string>{
          R"({"type":"error","message":"Mixed capture failed while processing microphone audio: Mixed capture failed: WebRTC APM capture processing error."})"});
}

}  // namespace
}  // namespace audiohelper
