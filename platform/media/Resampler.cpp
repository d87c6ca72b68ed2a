#include "platform/media/Resampler.h"

#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/media/MediaError.h"
#include "platform/media/internal/Ffmpeg.h"

namespace platform::media {

struct Resampler::State {
  SwrContext* swr = nullptr;
  ~State() { swr_free(&swr); }
};

namespace {

SwrContext* configure(const AudioFormat& from, const AudioFormat& to, Resampler::Quality quality, bool soxr) {
  AVChannelLayout inLayout = internal::defaultLayout(static_cast<int>(from.channelCount));
  AVChannelLayout outLayout = internal::defaultLayout(static_cast<int>(to.channelCount));
  SwrContext* swr = nullptr;
  const int rc = swr_alloc_set_opts2(&swr, &outLayout, internal::toAv(to.sampleFormat, to.interleaved),
                                     static_cast<int>(to.sampleRate), &inLayout,
                                     internal::toAv(from.sampleFormat, from.interleaved),
                                     static_cast<int>(from.sampleRate), 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (rc < 0 || swr == nullptr) return nullptr;
  // The default mix of stereo to mono is 0.7071 (L + R); a maximum gain of 1 scales the
  // matrix to a plain average, so a full-scale channel never clips.
  av_opt_set_double(swr, "rematrix_maxval", 1.0, 0);
  if (quality == Resampler::Quality::mastering) {
    if (soxr) {
      av_opt_set_int(swr, "resampler", SWR_ENGINE_SOXR, 0);
      av_opt_set_double(swr, "precision", 28.0, 0);  // soxr's "very high quality"
    } else {
      av_opt_set_int(swr, "filter_size", 64, 0);
      av_opt_set_int(swr, "phase_shift", 12, 0);
    }
  }
  if (swr_init(swr) < 0) {
    swr_free(&swr);
    return nullptr;
  }
  return swr;
}

}  // namespace

std::unique_ptr<Resampler> Resampler::make(const AudioFormat& from, const AudioFormat& to, Quality quality) {
  internal::initialiseFfmpeg();
  if (!from.isValid() || !to.isValid()) return nullptr;
  // Rates are whole numbers of hertz for the library.
  if (from.sampleRate != static_cast<double>(static_cast<int>(from.sampleRate)) ||
      to.sampleRate != static_cast<double>(static_cast<int>(to.sampleRate))) {
    return nullptr;
  }
  SwrContext* swr = configure(from, to, quality, true);
  // A library built without soxr still offers its own filter, made longer.
  if (swr == nullptr && quality == Quality::mastering) swr = configure(from, to, quality, false);
  if (swr == nullptr) return nullptr;
  auto state = std::make_unique<State>();
  state->swr = swr;
  return std::unique_ptr<Resampler>(new Resampler(std::move(state), from, to));
}

Resampler::Resampler(std::unique_ptr<State> state, const AudioFormat& from, const AudioFormat& to)
    : state_(std::move(state)), from_(from), to_(to) {}
Resampler::~Resampler() = default;

std::uint32_t Resampler::convert(const std::byte* const* input, std::uint32_t inputFrames, std::byte* const* output,
                                 std::uint32_t outputCapacity) {
  auto* out = reinterpret_cast<std::uint8_t**>(const_cast<std::byte**>(output));
  const auto** in = reinterpret_cast<const std::uint8_t**>(const_cast<const std::byte**>(input));
  const int rc = swr_convert(state_->swr, out, static_cast<int>(outputCapacity), in,
                             input == nullptr ? 0 : static_cast<int>(inputFrames));
  if (rc < 0) throw MediaError("Audio conversion failed: " + internal::errorText(rc), rc);
  return static_cast<std::uint32_t>(rc);
}

std::uint32_t Resampler::convert(const PcmBuffer* input, PcmBuffer& output) {
  if (input != nullptr && input->format() != from_) throw MediaError("Input buffer format differs from the converter's");
  if (output.format() != to_) throw MediaError("Output buffer format differs from the converter's");
  std::vector<const std::byte*> in;
  if (input != nullptr) {
    for (std::uint32_t i = 0; i < input->planeCount(); ++i) in.push_back(input->plane(i));
  }
  std::vector<std::byte*> out;
  for (std::uint32_t i = 0; i < output.planeCount(); ++i) out.push_back(output.plane(i));
  const std::uint32_t written = convert(input == nullptr ? nullptr : in.data(),
                                        input == nullptr ? 0 : input->frameLength(), out.data(),
                                        output.frameCapacity());
  output.setFrameLength(written);
  return written;
}

std::int64_t Resampler::maxOutputFrames(std::uint32_t inputFrames) const {
  return swr_get_out_samples(state_->swr, static_cast<int>(inputFrames));
}

}  // namespace platform::media
