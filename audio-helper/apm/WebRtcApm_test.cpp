/*
 * Tests the C echo-processing handle only through its public functions. It checks which formats
 * yield an instance, and that a frame must be non-null and exactly rate / 100 * channels samples.
 * It also checks that a capture frame needs a delay set before it, how the delay is clamped, and
 * that the quality metrics report nothing before any frame is processed. Each test keeps its
 * instance in a Handle, so destroy runs at scope end, including for the null handle a refused
 * format gives.
 */
#include "audio-helper/apm/WebRtcApm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Owns one handle for a scope; apm is null when create refuses the format, and the destructor
// still passes it to destroy, which accepts null.
struct Handle {
  // Defaults to 48 kHz mono, so one frame is 48000 / 100 * 1 = 480 samples, the count the later
  // tests use.
  explicit Handle(int32_t rate = 48000, int32_t channels = 1) : apm(quorvalen_webrtc_apm_create(rate, channels)) {}
  ~Handle() { quorvalen_webrtc_apm_destroy(apm); }
  QuorvalenWebRtcApm* apm;
};

TEST(WebRtcApm, createsOnlyUsableInstances) {
  struct Case {
    int32_t rate, channels;
    bool created;
  };
  // 44100 Hz is accepted with 441 samples per frame; a zero or negative rate or zero channels is
  // refused, as the "below 1" rule requires.
  const Case cases[] = {{48000, 1, true},  {16000, 1, true}, {48000, 2, true}, {44100, 1, true},
                        {48000, 0, false}, {0, 1, false},    {-8000, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
    Handle handle(c.rate, c.channels);
    EXPECT_EQ(handle.apm != nullptr, c.created);
  }
}

TEST(WebRtcApm, acceptsExactlyOneFrameAndNoNulls) {
  Handle handle;
  ASSERT_NE(handle.apm, nullptr);
  // 479 and 481 are one sample off the 480-sample frame, and 0 and -1 cover empty and negative
  // counts. The buffer holds 481 values, so even the 481 count stays inside it, and the comparison
  // below proves a refused frame is not touched.
  for (const int32_t count : {479, 481, 0, -1}) {
    SCOPED_TRACE(count);
    std::vector<int16_t> frame(481, 1234);
    EXPECT_FALSE(quorvalen_webrtc_apm_process_capture(handle.apm, frame.data(), count));
    EXPECT_FALSE(quorvalen_webrtc_apm_process_reverse(handle.apm, frame.data(), count));
    EXPECT_EQ(frame, std::vector<int16_t>(481, 1234)) << "a refused frame is left as it was";
  }
  EXPECT_FALSE(quorvalen_webrtc_apm_process_capture(handle.apm, nullptr, 480));
  EXPECT_FALSE(quorvalen_webrtc_apm_process_reverse(handle.apm, nullptr, 480));

  std::vector<int16_t> frame(480, 0);
  EXPECT_TRUE(quorvalen_webrtc_apm_process_reverse(handle.apm, frame.data(), 480));
  // The echo canceller needs the delay before every capture frame.
  EXPECT_FALSE(quorvalen_webrtc_apm_process_capture(handle.apm, frame.data(), 480));
  // The delay is set after the far-end frame and just before the capture frame; 20 ms lies inside
  // the 0...5000 clamp.
  EXPECT_TRUE(quorvalen_webrtc_apm_set_stream_delay_ms(handle.apm, 20));
  EXPECT_TRUE(quorvalen_webrtc_apm_process_capture(handle.apm, frame.data(), 480));

  // Every function with a null handle refuses (destroy ignores it).
  EXPECT_FALSE(quorvalen_webrtc_apm_process_capture(nullptr, frame.data(), 480));
  EXPECT_FALSE(quorvalen_webrtc_apm_process_reverse(nullptr, frame.data(), 480));
  EXPECT_FALSE(quorvalen_webrtc_apm_set_stream_delay_ms(nullptr, 20));
  // Preset to 7 so that the check below shows that a refused call writes none of its outputs.
  int32_t flag = 7;
  EXPECT_FALSE(quorvalen_webrtc_apm_get_quality_metrics(nullptr, &flag, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(flag, 7);
  quorvalen_webrtc_apm_destroy(nullptr);
}

// Pairs each requested delay with its clamped value: -20 becomes 0, 12000 becomes 5000, and both
// bounds are kept. The setter returns true for all of them because it clamps rather than refuses.
TEST(WebRtcApm, clampsTheDelay) {
  struct Case {
    int32_t given, set;
  };
  const Case cases[] = {{-20, 0}, {0, 0}, {120, 120}, {4999, 4999}, {5000, 5000}, {12000, 5000}};
  Handle handle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(audiohelper::apm::clampStreamDelayMs(c.given), c.set);
    EXPECT_TRUE(quorvalen_webrtc_apm_set_stream_delay_ms(handle.apm, c.given));
  }
}

TEST(WebRtcApm, reportsOnlyTheStatisticsItHas) {
  Handle handle;
  // All outputs null is a valid call, since each output may be null.
  EXPECT_TRUE(
      quorvalen_webrtc_apm_get_quality_metrics(handle.apm, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  // Sentinels 9 and -7: each has-flag must be overwritten with 0, while each value output must
  // keep -7.
  int32_t hasDelay = 9, delay = -7, hasErle = 9, hasResidual = 9;
  double erle = -7, residual = -7;
  ASSERT_TRUE(quorvalen_webrtc_apm_get_quality_metrics(handle.apm, &hasDelay, &delay, &hasErle, &erle, &hasResidual,
                                                       &residual));
  // Nothing processed yet: nothing to report, and the values are left alone.
  EXPECT_EQ(hasDelay, 0);
  EXPECT_EQ(delay, -7);
  EXPECT_EQ(hasErle, 0);
  EXPECT_EQ(erle, -7);
  EXPECT_EQ(hasResidual, 0);
  EXPECT_EQ(residual, -7);
}

}  // namespace
