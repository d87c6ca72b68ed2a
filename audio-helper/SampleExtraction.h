#pragma once
// Captured blocks to mono float samples, and their capture time.
//
//   if (auto mono = extractMonoSamples(buffer)) use(mono->samples, mono->sampleRate);
//   std::optional<double> t = sampleBufferPresentationTimeSeconds(buffer);

#include <optional>
#include <vector>

#include "platform/capture/CaptureBuffer.h"

namespace audiohelper {

struct MonoSamples {
  std::vector<float> samples;
  double sampleRate = 0.0;
};

// Interleaved 32-bit float or 16-bit integer frames become their channel means (16-bit
// values scaled by 1/32767); a trailing partial frame is ignored. Other encodings and
// empty buffers give nothing; fewer bytes than one frame give no samples at the rate.
// `minimumChannels` raises the channel count the frames are read with.
std::optional<MonoSamples> extractMonoSamples(const platform::capture::CaptureBuffer& buffer,
                                              uint32_t minimumChannels = 1);

// The buffer's capture time in seconds of the monotonic clock, when it has one.
std::optional<double> sampleBufferPresentationTimeSeconds(const platform::capture::CaptureBuffer& buffer);

}  // namespace audiohelper
