/*
 * Turns mono float audio into log-mel features, normalised per mel row. The constructor checks the
 * config and builds a Hann window, zero-padded and centred in the next power-of-two FFT size. It
 * also builds a triangular filter bank on Slaney's mel scale and checks that this FFT size can be
 * planned. compute pre-emphasises and centre-pads the signal, takes one power spectrum per hop and
 * projects them through the bank with a single matrix product. It then takes logs, normalises each
 * row over the valid frames and zeroes the rest; padOrTruncate later fits the rows to a fixed
 * width.
 */
#include "speech/asr-extra/cohere/CohereMelSpectrogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <string>

#include "platform/dsp/Blas.h"
#include "platform/dsp/RealFft.h"
#include "speech/asr-extra/cohere/CohereAsrError.h"

namespace VoxLattice {

namespace {

// Windows longer than this would need an FFT of more than 2^20 points: no front end
// asks for one, and refusing it keeps the allocation bounded.
constexpr std::int64_t kMaxWindowLength = std::int64_t{1} << 20;

// Slaney's mel scale: linear below 1000 Hz, logarithmic above; float arithmetic.
constexpr float kLinearHzPerMel = 200.0f / 3.0f;
constexpr float kMinLogHz = 1000.0f;
// With these constants, 1000 Hz maps to mel 15 from either branch, so the linear and logarithmic
// pieces meet.
constexpr float kMinLogMel = 15.0f;
const float kLogStep = std::log(6.4f) / 27.0f;

float hzToMel(float hz) {
  if (hz < kMinLogHz) return hz / kLinearHzPerMel;
  return kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
}

float melToHz(float mel) {
  if (mel < kMinLogMel) return mel * kLinearHzPerMel;
  return kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
}

}  // namespace

// A 400-sample window is 25 ms at 16 kHz and needs a 512-point FFT. magPower 2 selects the plain
// power spectrum, and logZeroGuard is 2^-24.
CohereMelSpectrogram::Config CohereMelSpectrogram::Config::cohere() {
  return Config{.sampleRate = 16000,
                .winLength = 400,
                .hopLength = 160,
                .nMels = 128,
                .fMin = 0.0f,
                .fMax = 8000.0f,
                .preemph = 0.97f,
                .magPower = 2.0f,
                .logZeroGuard = 0x1p-24f,
                .cmvnEpsilon = 1e-5f};
}

CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config) {
  if (config.hopLength <= 0)
    throw CohereAsrError::invalidInput("hopLength must be positive, got " + std::to_string(config.hopLength));
  if (config.winLength < 0)
    throw CohereAsrError::invalidInput("winLength must not be negative, got " + std::to_string(config.winLength));
  if (config.nMels < 0)
    throw CohereAsrError::invalidInput("nMels must not be negative, got " + std::to_string(config.nMels));

  // Before the doubling below, which would overflow for a window over 2^62 samples; the
  // FFT size named is the one the window would need (up to 2^63, hence unsigned).
  if (config.winLength > kMaxWindowLength) {
    throw CohereAsrError::invalidInput("vDSP.FFT setup failed for n=" +
                                       std::to_string(std::bit_ceil(static_cast<std::uint64_t>(config.winLength))));
  }
  // nFFT_ becomes the smallest power of two not below winLength, so 400 gives 512. A zero-length
  // window leaves it at 1.
  nFFT_ = 1;
  while (nFFT_ < config.winLength) nFFT_ *= 2;

  const auto n = static_cast<std::size_t>(nFFT_);
  paddedWindow_.assign(n, 0.0f);
  // The window is centred in the FFT frame, so 400 samples in 512 start at offset 56.
  const std::int64_t offset = (nFFT_ - config.winLength) / 2;
  for (std::int64_t i = 0; i < config.winLength; ++i) {
    // A one-sample window gets phase 0 and therefore weight 0.
    const double phase = config.winLength > 1 ? 2.0 * std::numbers::pi * static_cast<double>(i) /
                                                    static_cast<double>(config.winLength - 1)
                                              : 0.0;
    paddedWindow_[static_cast<std::size_t>(offset + i)] = static_cast<float>(0.5 * (1.0 - std::cos(phase)));
  }

  // The filter bank.
  const std::size_t bins = n / 2 + 1;
  const auto mels = static_cast<std::size_t>(config.nMels);
  std::vector<float> binHz(bins);
  for (std::size_t k = 0; k < bins; ++k)
    binHz[k] = static_cast<float>(config.sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT_);
  const float melLow = hzToMel(config.fMin);
  const float melHigh = hzToMel(config.fMax);
  // These are nMels+2 points, evenly spaced in mel from fMin to fMax. Filter i rises from point i
  // to point i+1 and falls back to zero at point i+2.
  std::vector<float> pointHz(mels + 2);
  for (std::size_t j = 0; j < mels + 2; ++j)
    pointHz[j] = melToHz(melLow + static_cast<float>(j) * (melHigh - melLow) / static_cast<float>(mels + 1));
  melFilter_.assign(mels, std::vector<float>(bins, 0.0f));
  for (std::size_t i = 0; i < mels; ++i) {
    const float left = pointHz[i], centre = pointHz[i + 1], right = pointHz[i + 2];
    // Each triangle is scaled by 2/(right-left). A degenerate triangle gets a large fixed factor
    // instead of a division by nearly zero.
    const float norm = right - left > 1e-10f ? 2.0f / (right - left) : 2e10f;
    for (std::size_t k = 0; k < bins; ++k) {
      const float f = binHz[k];
      float weight = 0.0f;
      if (f >= left && f <= right)
        weight =
            f <= centre ? (f - left) / std::max(centre - left, 1e-10f) : (right - f) / std::max(right - centre, 1e-10f);
      melFilter_[i][k] = weight * norm;
    }
  }
  // The flat row-major copy, nMels × bins, is the matrix that sgemm reads.
  melFilterFlat_.reserve(mels * bins);
  for (const auto& row : melFilter_) melFilterFlat_.insert(melFilterFlat_.end(), row.begin(), row.end());

  // Plan once here so that a length the library cannot plan fails at construction.
  platform::dsp::RealFft probe(n);
  if (!probe.isValid()) throw CohereAsrError::invalidInput("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
}

// Counts frames from the unpadded sample count, truncating. 16000 samples give 100 frames, and a
// negative count gives 0.
std::int64_t CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
  return std::max<std::int64_t>(0, samples) / config_.hopLength;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
  const auto n = static_cast<std::int64_t>(audio.size());
  // nFFT/2 zeros on each side centre every frame on its hop position.
  const std::int64_t pad = nFFT_ / 2;
  const std::int64_t padded = n + 2 * pad;

  // Pre-emphasis and centre padding in one array.
  std::vector<float> signal(static_cast<std::size_t>(padded), 0.0f);
  float* body = signal.data() + pad;
  // Pre-emphasis leaves the first sample as it is. With fewer than two samples or a zero factor,
  // the audio is copied unchanged.
  if (config_.preemph != 0.0f && n >= 2) {
    body[0] = audio[0];
    for (std::int64_t i = 1; i < n; ++i)
      body[i] = audio[static_cast<std::size_t>(i)] - config_.preemph * audio[static_cast<std::size_t>(i - 1)];
  } else {
    std::copy(audio.begin(), audio.end(), body);
  }

  // Truncating division, as the frame count is defined; a window longer than the padded
  // signal (only a one-point FFT of no samples) still gives one frame of zeros.
  const std::int64_t frames = (padded - nFFT_) / config_.hopLength + 1;
  // With 16000 samples and nFFT 512, the padded length is 16512 and there are (16512 - 512) / 160
  // + 1 = 101 frames.
  const auto fftSize = static_cast<std::size_t>(nFFT_);
  const std::size_t bins = fftSize / 2 + 1;
  const auto frameCount = static_cast<std::size_t>(frames);

  // Spectrum, bin major: spectrum[k * frames + t].
  std::vector<float> spectrum(bins * frameCount);
  platform::dsp::RealFft fft(fftSize);
  if (!fft.isValid()) throw CohereAsrError::invalidInput("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
  std::vector<float> frame(fftSize), re(bins), im(bins);
  const bool power = config_.magPower == 2.0f;
  for (std::size_t t = 0; t < frameCount; ++t) {
    const std::int64_t start = static_cast<std::int64_t>(t) * config_.hopLength;
    for (std::size_t i = 0; i < fftSize; ++i) {
      const std::int64_t at = start + static_cast<std::int64_t>(i);
      // Positions past the end of the padded signal read as zero.
      frame[i] = at < padded ? signal[static_cast<std::size_t>(at)] * paddedWindow_[i] : 0.0f;
    }
    fft.forward(frame.data(), re.data(), im.data());
    for (std::size_t k = 0; k < bins; ++k) {
      const float energy = re[k] * re[k] + im[k] * im[k];
      // For any magPower other than 2, the magnitude is raised to that power.
      spectrum[k * frameCount + t] = power ? energy : std::pow(std::sqrt(energy), config_.magPower);
    }
  }

  // Mel projection: [nMels x bins] x [bins x frames].
  const auto mels = static_cast<std::size_t>(config_.nMels);
  std::vector<float> projected(mels * frameCount, 0.0f);
  // The bin-major layout makes the spectrum a bins × frames matrix, ready for the product.
  if (mels > 0)
    platform::dsp::sgemm(platform::dsp::Transpose::no, platform::dsp::Transpose::no, mels, frameCount, bins, 1.0f,
                         melFilterFlat_.data(), bins, spectrum.data(), frameCount, 0.0f, projected.data(), frameCount);

  Output out;
  out.validFrames = validFrameCount(n);
  // With an even nFFT, validFrames is n / hop, one less than frames. For example, 100 of the 101
  // frames are valid.
  const auto valid = static_cast<std::size_t>(std::min<std::int64_t>(out.validFrames, frames));
  out.mel.resize(mels);
  for (std::size_t m = 0; m < mels; ++m) {
    std::vector<float>& row = out.mel[m];
    row.assign(projected.begin() + static_cast<std::ptrdiff_t>(m * frameCount),
               projected.begin() + static_cast<std::ptrdiff_t>((m + 1) * frameCount));
    for (float& v : row) v = std::log(config_.logZeroGuard + v);
    // The sample standard deviation divides by valid - 1, so it needs at least two valid frames.
    // With fewer, the valid frames keep their raw log values.
    if (out.validFrames > 1) {
      double sum = 0.0;
      for (std::size_t t = 0; t < valid; ++t) sum += row[t];
      const double mean = sum / static_cast<double>(valid);
      double squares = 0.0;
      for (std::size_t t = 0; t < valid; ++t) squares += (row[t] - mean) * (row[t] - mean);
      double sd = std::sqrt(squares / static_cast<double>(valid - 1));
      // A non-finite deviation is treated as 0, which scales the row by 1/cmvnEpsilon.
      if (!std::isfinite(sd)) sd = 0.0;
      const double scale = 1.0 / (sd + static_cast<double>(config_.cmvnEpsilon));
      for (std::size_t t = 0; t < valid; ++t) row[t] = static_cast<float>((row[t] - mean) * scale);
    }
    // Frames past the valid count, including the extra frame the padding adds, are set to 0.
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(valid), row.end(), 0.0f);
  }
  return out;
}

CohereMelSpectrogram::Fitted CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                 std::int64_t validFrames, std::int64_t fixedFrames) {
  Fitted out;
  // Empty input returns an empty result with the default featureLength.
  if (mel.empty()) return out;
  // featureLength is the valid count capped at fixedFrames. A negative fixedFrames is treated as 0
  // when resizing.
  out.featureLength = std::min(fixedFrames, validFrames);
  const auto fixed = static_cast<std::size_t>(std::max<std::int64_t>(0, fixedFrames));
  // The first row's width decides whether every row is cut or zero-padded to fixedFrames.
  const std::size_t width = mel.front().size();
  if (width > fixed) {
    for (auto& row : mel) row.resize(std::min(row.size(), fixed));
  } else if (width < fixed) {
    const std::size_t extra = fixed - width;
    for (auto& row : mel) row.insert(row.end(), extra, 0.0f);
  }
  out.mel = std::move(mel);
  return out;
}

}  // namespace VoxLattice
