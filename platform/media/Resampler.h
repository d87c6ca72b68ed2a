#pragma once
// A streaming converter of PCM audio between two formats: sample type, layout, channel
// count (down- or up-mix) and rate. Input goes in block by block; the converter keeps
// what the rate filter still needs and hands it out when flushed.
//
//   auto resampler = platform::media::Resampler::make(fileFormat, {.sampleRate = 16000},
//                                                    Resampler::Quality::mastering);
//   std::uint32_t n = resampler->convert(&block, out);   // out: up to its capacity
//   while ((n = resampler->convert(nullptr, out)) > 0) ...  // flush at the end
//
// Several channels mixed to fewer are averaged (stereo to mono is (L + R) / 2), not
// summed at -3 dB each.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/media/AudioFormat.h"
#include "platform/media/PcmBuffer.h"

namespace platform::media {

class Resampler {
 public:
  enum class Quality : std::uint8_t {
    standard,   // the library's default filter
    mastering,  // a high-precision filter (20-bit, about 120 dB stopband), far above the default
  };

  // Null when either format is invalid or the library refuses the pair.
  static std::unique_ptr<Resampler> make(const AudioFormat& from, const AudioFormat& to,
                                         Quality quality = Quality::mastering);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  const AudioFormat& inputFormat() const { return from_; }
  const AudioFormat& outputFormat() const { return to_; }

  // Takes `inputFrames` frames from `input` (one pointer per input plane; null to
  // flush) and writes at most `outputCapacity` frames to `output` (one pointer per
  // output plane). Returns the frames written; input that does not fit stays inside
  // for the next call. Throws MediaError when the library fails.
  std::uint32_t convert(const std::byte* const* input, std::uint32_t inputFrames, std::byte* const* output,
                        std::uint32_t outputCapacity);
  // The same over buffers: all of `input`'s frames (null to flush) into `output` from
  // its frame 0, setting its frame length.
  std::uint32_t convert(const PcmBuffer* input, PcmBuffer& output);

  // An upper bound of the frames the next call could write for `inputFrames` more.
  std::int64_t maxOutputFrames(std::uint32_t inputFrames) const;

 private:
  struct State;
  Resampler(std::unique_ptr<State> state, const AudioFormat& from, const AudioFormat& to);

  std::unique_ptr<State> state_;
  AudioFormat from_;
  AudioFormat to_;
};

}  // namespace platform::media
