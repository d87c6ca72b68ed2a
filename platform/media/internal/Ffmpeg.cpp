/*
 * Shared FFmpeg helpers: process-wide log set-up, readable error texts, and the mapping of our
 * sample formats and channel counts to FFmpeg's types.
 */
#include "platform/media/internal/Ffmpeg.h"

#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace platform::media::internal {

void initialiseFfmpeg() {
  static std::once_flag once;
  // call_once keeps concurrent first calls from racing on the setting.
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // A code with no known text falls back to its number, such as "error -5".
  if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return text;
}

AVSampleFormat toAv(SampleFormat format, bool interleaved) {
  switch (format) {
    case SampleFormat::float32: return interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    case SampleFormat::float64: return interleaved ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_DBLP;
    case SampleFormat::int16: return interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
    case SampleFormat::int32: return interleaved ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S32P;
  }
  // Reached only for a value outside the four enumerators; it maps to planar float.
  return AV_SAMPLE_FMT_FLTP;
}

AVChannelLayout defaultLayout(int channels) {
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, channels);
  return layout;
}

}  // namespace platform::media::internal
