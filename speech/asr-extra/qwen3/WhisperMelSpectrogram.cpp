/*
 * Builds the Hann window and the mel filter bank once, in the constructor; compute then turns
 * samples into log-mel rows in three passes. Windowed frames go through the real FFT into a
 * bin-major power matrix, one matrix multiply applies the filter bank, and the log energies are
 * floored relative to the loudest value before scaling. Every frame reuses the FFT's single input
 * buffer, which is why calls on one instance must not overlap.
 */
#include "speech/asr-extra/qwen3/WhisperMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "platform/dsp/Blas.h"
#include "platform/dsp/RealFft.h"

namespace VoxLattice {

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(nFFT),
      melFilterbankFlat_(static_cast<std::size_t>(nMels) * kBins, 0.0f),
      fft_(std::make_unique<platform::dsp::RealFft>(nFFT)) {
  // A 400-point plan is always available; a missing one is a broken installation.
  if (!fft_->isValid()) throw std::runtime_error("no 400-point real FFT could be planned");
  // Periodic window: it divides by nFFT, not nFFT - 1, so n = 0 gives 0, n = 200 gives 1, and n =
  // 399 stays just above 0.
  for (int n = 0; n < nFFT; ++n)
    hannWindow_[static_cast<std::size_t>(n)] =
        0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(n) / nFFT));

  // HTK mel scale, edges evenly spaced in mel, Slaney area normalisation.
  auto mel = [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); };
  // The edges span 0 Hz up to 8000 Hz, half of the 16 kHz sample rate.
  const float melMin = mel(0.0f), melMax = mel(8000.0f);
  // There are 130 edges for 128 triangles. Filter m rises from edges[m], peaks at edges[m + 1] and
  // falls to edges[m + 2], so neighbouring filters share edges.
  float edges[nMels + 2];
  for (int i = 0; i < nMels + 2; ++i)
    edges[i] =
        700.0f * (std::pow(10.0f, (melMin + (melMax - melMin) * static_cast<float>(i) / (nMels + 1)) / 2595.0f) - 1.0f);
  for (int m = 0; m < nMels; ++m) {
    const float lowGap = edges[m + 1] - edges[m], highGap = edges[m + 2] - edges[m + 1];
    // A unit-height triangle of base W has area W / 2, so scaling it by 2 / W gives every filter
    // unit area.
    const float norm = 2.0f / (edges[m + 2] - edges[m]);
    for (int k = 0; k < kBins; ++k) {
      // Bin k lies at k * 40 Hz (16000 / 400), so bin 200 is 8000 Hz.
      const float f = static_cast<float>(sampleRate * k) / nFFT;
      const float lower = (f - edges[m]) / lowGap, upper = (edges[m + 2] - f) / highGap;
      // Outside the triangle one of lower or upper is negative, and the max turns that weight into
      // 0.
      melFilterbankFlat_[static_cast<std::size_t>(m * kBins + k)] = std::max(0.0f, std::min(lower, upper)) * norm;
    }
  }
}

WhisperMelSpectrogram::~WhisperMelSpectrogram() = default;

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> audio) {
  const std::size_t n = audio.size();
  // Fewer than 160 samples make no frame, and the result is then no rows at all rather than 128
  // empty rows.
  if (n < static_cast<std::size_t>(hopLength)) return {};
  // The frame count is floor(n / 160). For example, 16159 samples give 100 frames, and the last
  // frames overhang the input and are zero-padded.
  const std::size_t frames = n / hopLength;

  // Power spectra, bin major: power[k * frames + t]; a frame running past the input
  // reads zeros.
  std::vector<float> power(static_cast<std::size_t>(kBins) * frames);
  for (std::size_t t = 0; t < frames; ++t) {
    const std::size_t start = t * hopLength;
    float* input = fft_->inputBuffer();
    for (std::size_t i = 0; i < static_cast<std::size_t>(nFFT); ++i)
      input[i] = start + i < n ? audio[start + i] * hannWindow_[i] : 0.0f;
    // Writes frame t as column t of the matrix, with successive bins spaced frames apart, giving
    // the 201 x frames layout the multiply expects.
    fft_->powerSpectrumOfInput(power.data() + t, frames);
  }

  // Mel energies: [128 x 201] x [201 x frames].
  std::vector<float> energies(static_cast<std::size_t>(nMels) * frames);
  // Row-major product: filter bank 128 x 201 (leading dimension 201) times power 201 x frames.
  // Beta is 0, so energies is overwritten.
  platform::dsp::sgemm(platform::dsp::Transpose::no, platform::dsp::Transpose::no, nMels, frames, kBins, 1.0f,
                       melFilterbankFlat_.data(), kBins, power.data(), frames, 0.0f, energies.data(), frames);

  // top is taken over the whole input, so the floor applied to one frame depends on every other
  // frame in the call.
  float top = -std::numeric_limits<float>::infinity();
  for (float& v : energies) {
    v = std::log10(std::max(v, 1e-10f));
    top = std::max(top, v);
  }
  std::vector<std::vector<float>> out(nMels);
  for (std::size_t m = 0; m < static_cast<std::size_t>(nMels); ++m) {
    out[m].resize(frames);
    // For example, silence gives log10(1e-10) = -10 everywhere, so top is -10 and each value
    // becomes (-10 + 4) / 4 = -1.5.
    for (std::size_t t = 0; t < frames; ++t) out[m][t] = (std::max(energies[m * frames + t], top - 8.0f) + 4.0f) / 4.0f;
  }
  return out;
}

}  // namespace VoxLattice
