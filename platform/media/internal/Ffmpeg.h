#pragma once
// What the media layer's files share about FFmpeg: the one-time library set-up, error
// texts, and the mapping between our formats and FFmpeg's.

#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "platform/media/AudioFormat.h"

namespace platform::media::internal {

// Lowers FFmpeg's own logging to errors, once per process, so that its notices never
// reach the helpers' output streams.
void initialiseFfmpeg();

// "Invalid data found when processing input" and the like.
std::string errorText(int code);

AVSampleFormat toAv(SampleFormat format, bool interleaved);

// The default channel layout of `channels` channels (mono, stereo, 5.1 ...).
AVChannelLayout defaultLayout(int channels);

}  // namespace platform::media::internal
