/*
 * Computes the normalised log-mel spectrogram used for a StyleTTS2 reference voice. The
 * constructor validates sizes, then builds once a centred Hann window, an HTK triangular
 * filterbank and, per band, the span of non-zero bins. compute() reflect-pads the audio by half a
 * transform, slides a window of nFFT samples by the hop, and takes each frame's power spectrum
 * with the platform real FFT. It then sums each band over its stored span and writes (log(eps +
 * energy) - mean) / std band-major. Members are only read after construction, and compute() uses
 * its own FFT object.
 */
#include "speech/tts/voices/styletts2/StyleTTS2MelExtractor.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "platform/dsp/RealFft.h"

namespace VoxLattice {

// This is a periodic Hann window: the angle divides by winLength, so the first value is 0 and the
// last is not. It is centred among zeros, so 1200 taps in 2048 start at offset 424 and peak at
// 1024.
std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
  std::vector<float> window(static_cast<size_t>(nFFT), 0.0f);
  const int offset = (nFFT - winLength) / 2;
  for (int i = 0; i < winLength; ++i) {
    const float angle = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(winLength);
    window[static_cast<size_t>(offset + i)] = 0.5f * (1.0f - std::cos(angle));
  }
  return window;
}

// Places nMels + 2 points evenly on the HTK mel scale from fMin to fMax. Band b is a triangle over
// points b, b+1 and b+2, with weight 1 at the centre and no area normalisation. Over 0–8000 Hz
// with 80 bands, the points are about 2840 / 81 ≈ 35 mel apart.
std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin,
                                                           float fMax) {
  const int bins = nFFT / 2 + 1;
  auto toMel = [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); };
  auto toHz = [](float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); };
  const float melMin = toMel(fMin);
  const float melMax = toMel(fMax);
  std::vector<float> points(static_cast<size_t>(nMels) + 2);
  for (int i = 0; i < nMels + 2; ++i) {
    points[static_cast<size_t>(i)] =
        toHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
  }
  // Bin j sits at j * sampleRate / nFFT Hz, so 16000 / 2048 gives 7.8125 Hz per bin. compute()
  // takes no sample rate, so bands sit where filterSampleRate puts them whatever rate the audio
  // has.
  const float binHz = static_cast<float>(sampleRate) / static_cast<float>(nFFT);
  std::vector<float> filters(static_cast<size_t>(nMels) * static_cast<size_t>(bins), 0.0f);
  for (int b = 0; b < nMels; ++b) {
    const float l = points[static_cast<size_t>(b)];
    const float c = points[static_cast<size_t>(b) + 1];
    const float r = points[static_cast<size_t>(b) + 2];
    for (int j = 0; j < bins; ++j) {
      const float f = static_cast<float>(j) * binHz;
      float weight = 0.0f;
      if (f < l || f > r) {
        weight = 0.0f;
      } else if (f <= c) {
        weight = c - l > 0.0f ? (f - l) / (c - l) : 0.0f;
      } else {
        weight = r - c > 0.0f ? (r - f) / (r - c) : 0.0f;
      }
      filters[static_cast<size_t>(b) * static_cast<size_t>(bins) + static_cast<size_t>(j)] = std::max(weight, 0.0f);
    }
  }
  return filters;
}

// Mirrors without repeating the edge sample, so {1,2,3,4,5} with pad 2 gives 3,2,1,...,5,4,3.
// Indices are clamped for short input, so {1,2} with pad 3 gives 2,2,2,1,2,1,1,1. Empty input
// gives 2 * pad zeros.
std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> signal, int pad) {
  if (pad <= 0) return {signal.begin(), signal.end()};
  const auto p = static_cast<size_t>(pad);
  if (signal.empty()) return std::vector<float>(2 * p, 0.0f);
  const size_t n = signal.size();
  std::vector<float> out;
  out.reserve(n + 2 * p);
  for (size_t k = p; k >= 1; --k) out.push_back(signal[std::min(n - 1, k)]);
  out.insert(out.end(), signal.begin(), signal.end());
  for (size_t k = 0; k < p; ++k) {
    // The index is computed signed so a one-sample signal (n - 2 = -1) clamps to 0 instead of
    // wrapping.
    const std::int64_t index = static_cast<std::int64_t>(n) - 2 - static_cast<std::int64_t>(k);
    out.push_back(signal[static_cast<size_t>(std::max<std::int64_t>(index, 0))]);
  }
  return out;
}

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                                             float mean, float std, float logEpsilon)
    : nFFT_(nFFT),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      nFreqBins_(nFFT / 2 + 1) {
  if (nFFT <= 0 || winLength <= 0 || hopLength <= 0 || nMels <= 0 || filterSampleRate <= 0 || winLength > nFFT) {
    throw std::invalid_argument("StyleTTS2MelExtractor: invalid transform, window, hop or band sizes");
  }
  // A throwaway transform only reports whether the platform supports this length.
  if (!platform::dsp::RealFft(static_cast<size_t>(nFFT)).isValid())
    throw std::invalid_argument("StyleTTS2MelExtractor: unsupported transform length");
  window_ = hannWindowPadded(winLength, nFFT);
  melFilterbankFlat_ =
      htkMelFilterbank(nMels, nFFT, filterSampleRate, 0.0f, static_cast<float>(filterSampleRate) / 2.0f);
  // Stores the first non-zero bin and one past the last per band. An all-zero row gets an empty
  // range, so its energy stays 0.
  for (int b = 0; b < nMels; ++b) {
    const float* row = melFilterbankFlat_.data() + static_cast<size_t>(b) * static_cast<size_t>(nFreqBins_);
    int first = 0;
    while (first < nFreqBins_ && row[first] == 0.0f) ++first;
    int last = nFreqBins_;
    while (last > first && row[last - 1] == 0.0f) --last;
    bandRanges_.emplace_back(first, last);
  }
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
  // Padding by nFFT/2 on each side centres frame t on sample t * hop. With even nFFT the count is
  // len / hop + 1, so one second at 24 kHz gives 81 frames. Empty audio pads to exactly one
  // transform and gives one frame.
  const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
  Result result;
  // Padded input shorter than one transform yields zero frames and an empty mel.
  if (padded.size() < static_cast<size_t>(nFFT_)) return result;
  const size_t frames = (padded.size() - static_cast<size_t>(nFFT_)) / static_cast<size_t>(hopLength_) + 1;
  result.frames = static_cast<int>(frames);
  result.mel.assign(static_cast<size_t>(nMels_) * frames, 0.0f);
  std::vector<float> power(static_cast<size_t>(nFreqBins_));
  // A transform object per call (the plan itself is shared), so calls may overlap.
  platform::dsp::RealFft fft(static_cast<size_t>(nFFT_));
  for (size_t t = 0; t < frames; ++t) {
    float* input = fft.inputBuffer();
    const float* frame = padded.data() + t * static_cast<size_t>(hopLength_);
    for (int i = 0; i < nFFT_; ++i) input[i] = frame[i] * window_[static_cast<size_t>(i)];
    fft.powerSpectrumOfInput(power.data());
    for (int b = 0; b < nMels_; ++b) {
      const float* row = melFilterbankFlat_.data() + static_cast<size_t>(b) * static_cast<size_t>(nFreqBins_);
      const auto [first, last] = bandRanges_[static_cast<size_t>(b)];
      float energy = 0.0f;
      for (int j = first; j < last; ++j) energy += row[j] * power[static_cast<size_t>(j)];
      // logEps_ keeps silence finite, so zero energy gives (log(logEps) - mean) / std. Band-major
      // order puts (b, t) at b * frames + t.
      result.mel[static_cast<size_t>(b) * frames + t] = (std::log(logEps_ + energy) - mean_) / std_;
    }
  }
  return result;
}

}  // namespace VoxLattice
