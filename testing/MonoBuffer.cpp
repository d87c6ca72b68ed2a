#include "testing/MonoBuffer.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace voxl::testing {

platform::media::PcmBuffer monoBuffer(std::span<const float> samples) {
  // A buffer holds at least one frame; an empty one has a frame length of 0.
  auto buffer =
      platform::media::PcmBuffer::make({}, static_cast<std::uint32_t>(std::max<std::size_t>(samples.size(), 1)));
  if (!buffer) throw std::invalid_argument("no buffer for that many samples");
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return *buffer;
}

}  // namespace voxl::testing
