#pragma once
// Whisper-style log-mel features for the Qwen3 audio encoder: 16 kHz mono samples ->
// 128 bands x floor(n / 160) frames. A 400-sample periodic Hann window every 160
// samples (no centre padding), the power spectrum, an HTK-scale mel filter bank with
// area normalisation, log10 floored at 1e-10 and at 8 below the loudest value of the
// whole input, then (v + 4) / 4.
//
//   WhisperMelSpectrogram mel;
//   auto rows = mel.compute(samples);   // rows[band][frame]; empty for fewer than 160 samples
//
// One instance keeps scratch arrays: it must not run two computations at once.

#include <memory>
#include <span>
#include <vector>

namespace platform::dsp {
class RealFft;
}

namespace VoxLattice {

class WhisperMelSpectrogram {
 public:
  static constexpr int nFFT = 400;
  static constexpr int hopLength = 160;
  static constexpr int nMels = 128;
  static constexpr int sampleRate = 16000;
  static constexpr int kBins = nFFT / 2 + 1;

  WhisperMelSpectrogram();
  ~WhisperMelSpectrogram();
  WhisperMelSpectrogram(const WhisperMelSpectrogram&) = delete;
  WhisperMelSpectrogram& operator=(const WhisperMelSpectrogram&) = delete;

  // 128 rows (band 0 lowest) of one value per frame; no rows for fewer than 160 samples.
  std::vector<std::vector<float>> compute(std::span<const float> audio);

  const std::vector<float>& hannWindow() const { return hannWindow_; }
  // 128 x 201, row-major by band.
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

 private:
  std::vector<float> hannWindow_;
  std::vector<float> melFilterbankFlat_;
  std::unique_ptr<platform::dsp::RealFft> fft_;  // the 400-point DFT, matching the table form
};

}  // namespace VoxLattice
