#include "audio-helper/WebRTCEchoCanceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>

#include "audio-helper/HelperError.h"
#include "testing/OutputCapture.h"
#include "testing/TempDir.h"

namespace audiohelper {
namespace {

TEST(WebRTCEchoCanceller, cutsTheMicrophoneIntoWholeFrames) {
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  auto aec = WebRTCEchoCanceller::create();
  ASSERT_NE(aec, nullptr);
  EXPECT_TRUE(aec->processMicrophone(std::vector<float>(479, 0.1f), std::nullopt).empty());
  EXPECT_EQ(aec->processMicrophone(std::vector<float>(1, 0.1f), std::nullopt).size(), 480u);
  EXPECT_EQ(aec->processMicrophone(std::vector<float>(1000, 0.1f), std::nullopt).size(), 960u);
  EXPECT_EQ(aec->processMicrophone(std::vector<float>(440, 0.1f), std::nullopt).size(), 480u);  // 40 were pending
  EXPECT_TRUE(aec->processMicrophone({}, std::nullopt).empty());
  aec->ingestSystem(std::vector<float>(1000, 0.1f), std::nullopt);
  EXPECT_EQ(aec->captureFrameCount(), 4);
  // Without times no timeline is set: every frame reuses the last delay (0).
  EXPECT_EQ(aec->smoothedDelayMs(), 0);
}

TEST(WebRTCEchoCanceller, measuresAndSmoothsTheDelay) {
  struct Case {
    double capture, render;
    int32_t smoothed, expected;
  };
  const Case cases[] = {
      {2.125, 2.0, 0, 125},   // first estimate unsmoothed
      {2.25, 2.0, 125, 143},  // 250 * 0.15 + 125 * 0.85 = 143.75
      {2.8, 2.0, 0, 500},     // limited to 500 ms
      {1.9, 2.0, 0, 0},       // before the render frame: 0
      {1.9, 2.0, 1, 0},       // 0 * 0.15 + 1 * 0.85 truncates to 0: the next is unsmoothed
      {1e7, 0.0, 0, 500},     // a difference beyond 32 bits is limited, not wrapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    EXPECT_EQ(WebRTCEchoCanceller::nextDelayMs(c.capture, c.render, c.smoothed), c.expected);
  }
  const struct {
    float in;
    int16_t out;
  } samples[] = {{1.0f, 32767}, {2.0f, 32767}, {-1.5f, -32767}, {0.5f, 16383}, {NAN, 0}};
  for (const auto& s : samples) EXPECT_EQ(WebRTCEchoCanceller::toPcm16(s.in), s.out);

  // Through the timelines: render frames from 2.0 s, capture frames 125 ms later.
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  auto aec = WebRTCEchoCanceller::create();
  aec->ingestSystem(std::vector<float>(480, 0.0f), 2.0);
  aec->processMicrophone(std::vector<float>(480, 0.0f), 2.125);
  EXPECT_EQ(aec->smoothedDelayMs(), 125);
  // The next capture frame continues its timeline (2.135 s): 135 * 0.15 + 125 * 0.85.
  aec->processMicrophone(std::vector<float>(480, 0.0f), 9.0 / 4.0 - 0.115);
  EXPECT_EQ(aec->smoothedDelayMs(), 126);
}

TEST(WebRTCEchoCanceller, restartsATimelineOnlyAfterAJumpOfMoreThanAQuarterSecond) {
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  auto aec = WebRTCEchoCanceller::create();
  // 300 pending render samples from 1.0 s end at 1.00625 s.
  aec->ingestSystem(std::vector<float>(300, 0.0f), 1.0);
  // 0.25 s after the predicted end: continues the timeline (its own time is ignored), so
  // the first frame starts at 1.0.
  aec->ingestSystem(std::vector<float>(180, 0.0f), 1.00625 + 0.25);
  aec->processMicrophone(std::vector<float>(480, 0.0f), 1.1);
  EXPECT_NEAR(aec->smoothedDelayMs(), 100, 1);

  auto jumped = WebRTCEchoCanceller::create();
  jumped->ingestSystem(std::vector<float>(300, 0.0f), 1.0);
  // 0.3 s after: the pending samples are dropped and the timeline restarts at 1.30625.
  jumped->ingestSystem(std::vector<float>(480, 0.0f), 1.00625 + 0.3);
  jumped->processMicrophone(std::vector<float>(480, 0.0f), 1.40625);
  EXPECT_NEAR(jumped->smoothedDelayMs(), 100, 1);
}

TEST(WebRTCEchoCanceller, writesMetricsForTheFirstTenFramesAndEvery200th) {
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  auto aec = WebRTCEchoCanceller::create();
  aec->processMicrophone(std::vector<float>(480 * 400, 0.0f), std::nullopt);
  const std::string text = errors.text();
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("MIXED: APM metrics ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 12u);  // frames 1 to 10, 200 and 400
  EXPECT_NE(text.find("MIXED: APM metrics delay_set_ms=0 delay_ms=n/a erle_db=n/a residual_echo=n/a\n"),
            std::string::npos)
      << text.substr(0, 300);
}

TEST(WebRTCEchoCanceller, reportsARefusedFrameWithItsText) {
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  auto aec = WebRTCEchoCanceller::create({.failCaptureAfterFrames = 2});
  EXPECT_EQ(aec->processMicrophone(std::vector<float>(960, 0.0f), std::nullopt).size(), 960u);
  try {
    aec->processMicrophone(std::vector<float>(1000, 0.0f), std::nullopt);
    FAIL();
  } catch (const HelperError& error) {
    EXPECT_EQ(error.message(), "Mixed capture failed: WebRTC APM capture processing error.");
  }
}

// Speech-like audio from espeak-ng at 48 kHz, or nothing when it cannot be made.
std::vector<float> speech(const voxl::testing::TempDir& dir, const std::string& name, const std::string& voice,
                          const std::string& text) {
  const auto wav = dir.path() / (name + ".wav");
  const auto raw = dir.path() / (name + ".raw");
  const std::string command = "espeak-ng -v " + voice + " -s 150 -w " + wav.string() + " '" + text + "' && sox -q " +
                              wav.string() + " -r 48000 -c 1 -b 16 -e signed-integer " + raw.string() + " norm -3";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<int16_t> pcm((std::istreambuf_iterator<char>(in)), {});
  in.seekg(0);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    samples[i] = static_cast<float>(v) / 32767.0f;
  }
  return samples;
}

double energyDb(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 1e-12;
  for (size_t i = from; i < to && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return 10.0 * std::log10(sum / static_cast<double>(to - from));
}

TEST(WebRTCEchoCanceller, attenuatesTheEchoOfSpeechAndKeepsTheNearTalker) {
  voxl::testing::TempDir dir;
  const auto far = speech(dir, "far", "en",
                          "The quarterly numbers look good, but we still need to review the budget for the "
                          "next release. Could everyone send their estimates by Friday afternoon please.");
  const auto talker = speech(dir, "near", "en+f3", "I agree, and I will send mine tomorrow.");
  ASSERT_FALSE(far.empty()) << "espeak-ng and sox are needed";
  ASSERT_FALSE(talker.empty());

  for (const int delayMs : {40, 120}) {
    SCOPED_TRACE(delayMs);
    // The far end, then 1.5 s of the near talker alone.
    const size_t farLength = far.size();
    const size_t total = farLength + 72000 + talker.size();
    std::vector<float> render(total, 0.0f), capture(total, 0.0f);
    std::copy(far.begin(), far.end(), render.begin());
    // Echo: the far end delayed, attenuated, with two reflections; a -40 dB noise floor.
    const size_t d = static_cast<size_t>(delayMs) * 48;
    uint32_t seed = 7;
    for (size_t i = 0; i < total; ++i) {
      float echo = 0.0f;
      if (i >= d) echo += 0.5f * render[i - d];
      if (i >= d + 336) echo += 0.2f * render[i - d - 336];
      if (i >= d + 912) echo += 0.1f * render[i - d - 912];
      seed = seed * 1664525u + 1013904223u;
      const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.02f;
      capture[i] = echo + noise;
    }
    const size_t talkStart = farLength + 72000;
    for (size_t i = 0; i < talker.size(); ++i) capture[talkStart + i] += 0.5f * talker[i];

    voxl::testing::OutputCapture errors(STDERR_FILENO);
    auto aec = WebRTCEchoCanceller::create();
    std::vector<float> output;
    // Frame by frame, as capture would deliver them; the capture frames are stamped
    // the true delay after the render frames, which is the delay the canceller is told.
    for (size_t at = 0; at + 480 <= total; at += 480) {
      const double t = static_cast<double>(at) / 48000.0;
      aec->ingestSystem(std::span(render).subspan(at, 480), t);
      const auto cleaned = aec->processMicrophone(std::span(capture).subspan(at, 480), t + delayMs / 1000.0);
      output.insert(output.end(), cleaned.begin(), cleaned.end());
    }
    EXPECT_NEAR(aec->smoothedDelayMs(), delayMs, 2);
    // Echo after the canceller has converged (from 2 s on), while only the far end talks.
    const size_t from = 96000, to = farLength;
    const double attenuation = energyDb(capture, from, to) - energyDb(output, from, to);
    std::cout << "echo attenuation at " << delayMs << " ms: " << attenuation << " dB\n";
    EXPECT_GT(attenuation, 20.0);
    // The near talker alone comes through at about its level.
    const double kept = energyDb(output, talkStart, talkStart + talker.size()) -
                        energyDb(capture, talkStart, talkStart + talker.size());
    EXPECT_GT(kept, -3.0);
    EXPECT_LT(kept, 1.0);
  }
}

}  // namespace
}  // namespace audiohelper
