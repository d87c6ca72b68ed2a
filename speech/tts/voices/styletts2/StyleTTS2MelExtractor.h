#pragma once
// The reference mel of the StyleTTS2 voice: a short-time power spectrum (periodic Hann
// window centred in the transform, reflect padding), an HTK mel filterbank without area
// normalisation, the natural logarithm, and a fixed mean and spread. Band-major output:
// value (band b, frame t) at b * frames + t.
//
//   StyleTTS2MelExtractor extractor;        // the voice's constants
//   auto [mel, frames] = extractor.compute(samples24k);   // 1 s: 81 frames

#include <cstddef>
#include <span>
#include <vector>

#include "speech/tts/voices/styletts2/StyleTTS2Constants.h"

namespace VoxLattice {

class StyleTTS2MelExtractor {
 public:
  struct Result {
    std::vector<float> mel;
    int frames = 0;
  };

  // Throws std::invalid_argument when a length is not positive, the window is longer
  // than the transform, or the transform length is not one the platform supports.
  explicit StyleTTS2MelExtractor(int nFFT = StyleTTS2Constants::melNFFT,
                                 int winLength = StyleTTS2Constants::melWinLength,
                                 int hopLength = StyleTTS2Constants::melHopLength,
                                 int nMels = StyleTTS2Constants::melNMels,
                                 int filterSampleRate = StyleTTS2Constants::melFilterSampleRate,
                                 float mean = StyleTTS2Constants::melLogMean, float std = StyleTTS2Constants::melLogStd,
                                 float logEpsilon = StyleTTS2Constants::melLogEpsilon);
  // Never fails; calls may run on several threads at once; with the voice's constants at least one frame.
  Result compute(std::span<const float> audio) const;

  int nFreqBins() const { return nFreqBins_; }
  const std::vector<float>& window() const { return window_; }
  // nMels rows of nFreqBins weights.
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

  static std::vector<float> hannWindowPadded(int winLength, int nFFT);
  static std::vector<float> htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin, float fMax);
  static std::vector<float> reflectPad(std::span<const float> signal, int pad);

 private:
  int nFFT_;
  int hopLength_;
  int nMels_;
  float mean_;
  float std_;
  float logEps_;
  int nFreqBins_;
  std::vector<float> window_;
  std::vector<float> melFilterbankFlat_;
  // Per band, the first bin and one past the last bin with a non-zero weight.
  std::vector<std::pair<int, int>> bandRanges_;
};

}  // namespace VoxLattice
