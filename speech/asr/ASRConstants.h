#pragma once
// The fixed constants of the Parakeet TDT pipeline.
//
//   ASRConstants::calculateEncoderFrames(240000);       // 188 encoder frames
//   ASRConstants::minimumRequiredSamples(16000);        // 4800 (0.3 s)

#include <array>
#include <cstdint>

namespace VoxLattice::ASRConstants {

inline constexpr int sampleRate = 16000;            // Hz, of all audio given to the models
inline constexpr double maxDurationSeconds = 15.0;  // longest audio of one model pass
inline constexpr int maxModelSamples = 240000;      // samples of one pass; shorter audio is padded
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int melHopSize = 160;               // samples (10 ms)
inline constexpr int encoderSubsampling = 8;         // mel frames per encoder frame
inline constexpr int encoderHiddenSize = 1024;       // width of one encoder output frame
inline constexpr int decoderHiddenSize = 640;        // decoder state width per layer
inline constexpr int samplesPerEncoderFrame = 1280;  // melHopSize * encoderSubsampling
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr double highWERThreshold = 0.15;
inline constexpr int standardOverlapFrames = 25;  // 2 s of window overlap in encoder frames
inline constexpr float minConfidence = 0.1f;      // bounds of a reported confidence
inline constexpr float maxConfidence = 1.0f;
// Vocabulary ids of punctuation tokens.
inline constexpr std::array<int, 3> punctuationTokens = {7883, 7952, 7948};

// Encoder frames that cover `samples`: the count divided by 1280, rounded up.
constexpr std::int64_t calculateEncoderFrames(std::int64_t samples) {
  const std::int64_t frames = samples / samplesPerEncoderFrame;
  return samples > 0 && samples % samplesPerEncoderFrame != 0 ? frames + 1 : frames;
}

// The shortest accepted audio at `rate` Hz: rate * 0.3, truncated toward zero.
constexpr int minimumRequiredSamples(int rate) { return static_cast<int>(rate * minimumAudioDurationSeconds); }

}  // namespace VoxLattice::ASRConstants
