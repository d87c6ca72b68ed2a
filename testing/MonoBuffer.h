#pragma once
// Audio for code that takes PCM buffers: samples in a 16 kHz mono float32 buffer.
//
//   engine.appendAudio(voxl::testing::monoBuffer(voxl::testing::eouToneBursts(bursts, 8)));

#include <span>

#include "platform/media/PcmBuffer.h"

namespace voxl::testing {

// A 16 kHz mono float32 buffer whose frames are `samples` (none for an empty span).
platform::media::PcmBuffer monoBuffer(std::span<const float> samples);

}  // namespace voxl::testing
