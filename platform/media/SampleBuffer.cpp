/*
 * Copies captured plane bytes into a PcmBuffer, returning a negative errno instead of copying when
 * the description, count or plane sizes do not fit.
 */
#include "platform/media/SampleBuffer.h"

#include <cerrno>
#include <cstring>

namespace platform::media {

int SampleBuffer::copyPcmData(PcmBuffer& into) const {
  if (!format || into.format() != *format || numSamples < 0 || numSamples > into.frameCapacity()) return -EINVAL;
  if (planes.size() != format->planeCount()) return -EINVAL;
  const std::size_t bytes = static_cast<std::size_t>(numSamples) * format->bytesPerPlaneFrame();
  // Every plane is checked before any copy, so a short plane leaves `into` untouched.
  for (const auto& plane : planes) {
    if (plane.size() < bytes) return -ENODATA;
  }
  for (std::uint32_t i = 0; i < format->planeCount(); ++i) {
    if (bytes > 0) std::memcpy(into.plane(i), planes[i].data(), bytes);
  }
  into.setFrameLength(static_cast<std::uint32_t>(numSamples));
  return 0;
}

}  // namespace platform::media
