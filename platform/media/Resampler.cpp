#include "platform/media/Resampler.h"

#include <algorithm>
#include <cstring>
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
  // The soxr engine writes out of bounds when handed less room than it has output
  // ready, so every call converts into `spill`, sized to the library's own bound, and
  // hands out from there; frames that do not fit the caller's buffer wait for the next call.
  std::vector<std::vector<std::byte>> spill;
  std::size_t spillFrames = 0;  // frames waiting at the front of `spill`
  ~State() { swr_free(&swr); }
};

namespace {

SwrContext* configure(const AudioFormat& from, const AudioFormat& to, Resampler::Quality quality, bool soxr) {
  AVChannelLayout inLayout = internal::defaultLayout(static_cast<int>(from.channelCount));
  AVChannelLayout outLayout = internal::defaultLayout(static_cast<int>(to.channelCount));
  SwrContext* swr = nullptr;
  const int rc = swr_alloc_set_opts2(
      &swr, &outLayout, internal::toAv(to.sampleFormat, to.interleaved), static_cast<int>(to.sampleRate), &inLayout,
      internal::toAv(from.sampleFormat, from.interleaved), static_cast<int>(from.sampleRate), 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (rc < 0 || swr == nullptr) return nullptr;
  // The default mix of stereo to mono is 0.7071 (L + R); a maximum gain of 1 scales the
  // matrix to a plain average, so a full-scale channel never clips.
  av_opt_set_double(swr, "rematrix_maxval", 1.0, 0);
  if (quality == Resampler::Quality::mastering) {
    if (soxr) {
      av_opt_set_int(swr, "resampler", SWR_ENGINE_SOXR, 0);
      av_opt_set_double(swr, "precision", 20.0, 0);  // soxr's "high quality": 20-bit, ~120 dB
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
  State& st = *state_;
  const std::size_t frameBytes = to_.bytesPerPlaneFrame();
  const std::uint32_t planes = to_.planeCount();
  if (input != nullptr ? inputFrames > 0 : st.spillFrames < outputCapacity) {
    const int bound = swr_get_out_samples(st.swr, input == nullptr ? 0 : static_cast<int>(inputFrames));
    if (bound < 0) throw MediaError("Audio conversion failed: " + internal::errorText(bound), bound);
    const std::size_t room = static_cast<std::size_t>(bound) + 1;
    if (st.spill.size() != planes) st.spill.resize(planes);
    std::vector<std::uint8_t*> out(planes);
    for (std::uint32_t p = 0; p < planes; ++p) {
      st.spill[p].resize((st.spillFrames + room) * frameBytes);
      out[p] = reinterpret_cast<std::uint8_t*>(st.spill[p].data() + st.spillFrames * frameBytes);
    }
    const auto** in = reinterpret_cast<const std::uint8_t**>(const_cast<const std::byte**>(input));
    const int rc = swr_convert(st.swr, out.data(), static_cast<int>(room), in,
                               input == nullptr ? 0 : static_cast<int>(inputFrames));
    if (rc < 0) throw MediaError("Audio conversion failed: " + internal::errorText(rc), rc);
    st.spillFrames += static_cast<std::size_t>(rc);
  }
  const std::size_t handed = std::min<std::size_t>(outputCapacity, st.spillFrames);
  for (std::uint32_t p = 0; p < planes && handed > 0; ++p) {
    std::memcpy(output[p], st.spill[p].data(), handed * frameBytes);
    std::memmove(st.spill[p].data(), st.spill[p].data() + handed * frameBytes, (st.spillFrames - handed) * frameBytes);
  }
  st.spillFrames -= handed;
  return static_cast<std::uint32_t>(handed);
}

std::uint32_t Resampler::convert(const PcmBuffer* input, PcmBuffer& output) {
  if (input != nullptr && input->format() != from_)
    throw MediaError("Input buffer format differs from the converter's");
  if (output.format() != to_) throw MediaError("Output buffer format differs from the converter's");
  std::vector<const std::byte*> in;
  if (input != nullptr) {
    for (std::uint32_t i = 0; i < input->planeCount(); ++i) in.push_back(input->plane(i));
  }
  std::vector<std::byte*> out;
  for (std::uint32_t i = 0; i < output.planeCount(); ++i) out.push_back(output.plane(i));
  const std::uint32_t written =
      convert(input == nullptr ? nullptr : in.data(), input == nullptr ? 0 : input->frameLength(), out.data(),
              output.frameCapacity());
  output.setFrameLength(written);
  return written;
}

std::int64_t Resampler::maxOutputFrames(std::uint32_t inputFrames) const {
  return swr_get_out_samples(state_->swr, static_cast<int>(inputFrames)) +
         static_cast<std::int64_t>(state_->spillFrames);
}

}  // namespace platform::media
