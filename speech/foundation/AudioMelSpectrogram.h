#pragma once
// Log-mel features computed in code, for models that take mel features rather than
// audio: Hann-windowed frames, an unscaled power spectrum, a Slaney-scale triangular
// filterbank of unit area, and a natural log with a floor. Single precision throughout.
//
//   VoxLattice::AudioMelSpectrogram mel;   // 16 kHz, 128 bands, FFT 512, hop 160, window 400
//   auto [values, melLength, numFrames] = mel.computeFlat(audio, previousSample);
//   // values[m * numFrames + t]: band m of frame t (mel-major);
//   // computeFlatTransposed gives values[t * nMels + m] (frame-major).
//
// An instance reuses its scratch arrays on every call: one thread at a time. Outputs
// depend only on the arguments and the configuration.

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace platform::dsp {
class RealFft;
}

namespace VoxLattice {

class AudioMelSpectrogram {
 public:
  enum class PaddingMode {
    center,     // nFFT/2 zeros are added on each side of the audio
    prePadded,  // the caller padded the audio; nothing is added
  };
  enum class LogFloorMode {
    additive,  // ln(value + floor)
    clamped,   // ln(max(value, floor))
  };

  struct Result {
    std::vector<float> mel;
    int melLength = 0;  // frames computed
    int numFrames = 0;  // frames in the output, melLength rounded up to padTo
  };

  // The defaults are the standard set (16 kHz, 128 bands, FFT 512, hop 160, symmetric
  // window 400, pre-emphasis 0.97, floor 2^-24 added). Throws std::invalid_argument,
  // naming the first broken rule and the value, when sampleRate < 1, nMels < 0,
  // nFFT < 0, hopLength < 1, winLength < 0 or > nFFT, or a symmetric window has length 1.
  explicit AudioMelSpectrogram(int sampleRate = 16000, int nMels = 128, int nFFT = 512, int hopLength = 160,
                               int winLength = 400, float preemph = 0.97f, int padTo = 1,
                               float logFloor = 5.9604645e-8f, LogFloorMode logFloorMode = LogFloorMode::additive,
                               bool windowPeriodic = false);
  ~AudioMelSpectrogram();
  AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
  AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

  int nFFT() const { return nFFT_; }

  // Mel-major features of `audio`, centre-padded with nFFT/2 zeros on each side.
  // `lastAudioSample` is the sample before `audio` in the stream (for pre-emphasis).
  // Empty or too-short audio gives nMels zeros, melLength 0, numFrames 1.
  Result computeFlat(std::span<const float> audio, float lastAudioSample = 0.0f);
  // Frame-major features; `expectedFrameCount` fixes the number of frames computed
  // (frames past the audio hold ln of the floor).
  Result computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                               std::optional<int> expectedFrameCount);
  Result computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0.0f) {
    return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center, std::nullopt);
  }
  // Unpadded frames, no pre-emphasis: one outer element of nMels rows, row m listing
  // band m for every frame; and the frame count. Allocates per frame: for convenience.
  std::pair<std::vector<std::vector<std::vector<float>>>, int> compute(const std::vector<float>& audio);

  std::vector<std::vector<float>> getFilterbank() const;
  std::vector<float> getHannWindow() const { return hannWindow_; }

 private:
  static std::vector<float> createHannWindow(int length, bool periodic);
  static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                             float fMax);
  // The padded, pre-emphasised signal a flat computation reads.
  struct Signal {
    std::span<const float> audio;
    long pad;  // zeros on each side
    float preemph;
    float lastAudioSample;
  };
  // Frame t of the signal, windowed into the transform input; returns it.
  float* loadFrame(const Signal& signal, long t);
  // Frames first ... first + count - 1 (count <= kGroup): their band values, before the
  // log, into bands[m * bandStride + f] for f < kGroup (lanes past `count` hold zeros).
  void computeGroup(const Signal& signal, long first, int count, float* bands, std::size_t bandStride);
  void logCompress(const float* in, float* out, std::size_t n) const;

  int sampleRate_;
  int nFFT_;
  int hopLength_;
  int winLength_;
  float fMin_;
  float fMax_;
  float preemph_;
  float logFloor_;
  LogFloorMode logFloorMode_;
  int nMels_;
  int padTo_;
  bool windowPeriodic_;
  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;
  // The non-zero bins of each band: [bandStart_[m], bandEnd_[m]).
  std::vector<int> bandStart_;
  std::vector<int> bandEnd_;
  std::unique_ptr<platform::dsp::RealFft> fftSetup_;
  std::vector<float> frame_;      // the windowed frame when there is no transform
  std::vector<float> powerSpec_;  // nFFT/2 + 1
  static constexpr int kGroup = 8;
  std::vector<float> groupPower_;  // (nFFT/2 + 1) x kGroup
  std::vector<float> groupBands_;  // nMels x kGroup
};

}  // namespace VoxLattice
