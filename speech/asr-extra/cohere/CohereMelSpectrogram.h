#pragma once
// The Cohere encoder's features: 16 kHz mono samples -> normalised log-mel rows.
// Pre-emphasis, centred frames under a zero-padded Hann window, a real FFT per frame,
// a Slaney mel filter bank (area-normalised), ln(guard + energy), then a per-bin mean
// and variance normalisation over the frames that carry audio.
//
//   CohereMelSpectrogram mel(CohereMelSpectrogram::Config::cohere());
//   auto out = mel.compute(samples);          // out.mel: 128 rows of n / 160 + 1 frames
//   auto fitted = CohereMelSpectrogram::padOrTruncate(out.mel, out.validFrames, 3500);
//
// Immutable once built: one extractor serves any number of threads.

#include <cstdint>
#include <span>
#include <vector>

namespace VoxLattice {

class CohereMelSpectrogram {
 public:
  struct Config {
    std::int64_t sampleRate = 0;  // Hz
    std::int64_t winLength = 0;   // Hann window length, samples; the FFT size is the next power of two
    std::int64_t hopLength = 0;   // samples between frame starts; must be positive
    std::int64_t nMels = 0;       // mel bins (output rows)
    float fMin = 0.0f;            // Hz
    float fMax = 0.0f;            // Hz
    float preemph = 0.0f;         // 0 disables pre-emphasis
    float magPower = 0.0f;        // exponent of the spectral magnitude (2: power)
    float logZeroGuard = 0.0f;    // added before the logarithm
    float cmvnEpsilon = 0.0f;     // added to the standard deviation

    // The encoder's front end: 16 kHz, a 400-sample window in a 512-point FFT, hop 160,
    // 128 bins over 0-8000 Hz, pre-emphasis 0.97, power spectrum, guard 2^-24, epsilon 1e-5.
    static Config cohere();
    bool operator==(const Config&) const = default;
  };

  struct Output {
    std::vector<std::vector<float>> mel;  // nMels rows of numFrames values (bin major)
    std::int64_t validFrames = 0;         // leading frames that carry audio
  };

  struct Fitted {
    std::vector<std::vector<float>> mel;
    std::int64_t featureLength = 0;  // min(fixedFrames, validFrames)
  };

  // Throws CohereAsrError::invalidInput for a hop that is not positive, a negative
  // window length or bin count, and when no FFT can be planned for the window
  // ("vDSP.FFT setup failed for n=<size>").
  explicit CohereMelSpectrogram(const Config& config);

  const Config& config() const { return config_; }
  std::int64_t nFFT() const { return nFFT_; }
  const std::vector<float>& paddedWindow() const { return paddedWindow_; }
  // nMels rows of nFFT / 2 + 1 weights.
  const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

  // Features of any number of samples (none gives one frame, zeroed).
  Output compute(std::span<const float> audio) const;

  // max(0, samples) / hopLength.
  std::int64_t validFrameCount(std::int64_t samples) const;

  // Fits every row to `fixedFrames` values: cut, or padded with zeros (the count taken
  // from the first row). No rows give no rows and feature length 0.
  static Fitted padOrTruncate(std::vector<std::vector<float>> mel, std::int64_t validFrames, std::int64_t fixedFrames);

 private:
  Config config_;
  std::int64_t nFFT_ = 1;
  std::vector<float> paddedWindow_;
  std::vector<std::vector<float>> melFilter_;
  std::vector<float> melFilterFlat_;  // the same weights, row-major nMels x bins
};

}  // namespace VoxLattice
