#pragma once
// The fixed numbers of the StyleTTS2 voice: output rate, token buckets, the reference mel
// settings, the noise schedule and the style split.
//
//   const int frames = samples / StyleTTS2Constants::hopSamples;

#include <array>

namespace VoxLattice::StyleTTS2Constants {

inline constexpr int sampleRate = 24000;
inline constexpr int hopSamples = 300;  // output samples per acoustic frame
inline constexpr int tailTrimSamples = 50;
// Token counts up to this use the default BERT and sampler models.
inline constexpr int defaultBertTokens = 57;
// Token lengths of the bucket models, ascending.
inline constexpr std::array<int, 3> bucketTokenSizes = {64, 128, 256};

inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
// The filterbank spans 0-8000 Hz of a 16 kHz signal, although the audio is at 24 kHz.
inline constexpr int melFilterSampleRate = 16000;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;
inline constexpr float melLogEpsilon = 1e-5f;

inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 1e-4;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;

inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;

inline constexpr int styleDim = 256;
// Values below the split are the acoustic half of a style, the rest the prosodic half.
inline constexpr int refSplit = 128;
inline constexpr bool applyHifiganAsrShift = true;

}  // namespace VoxLattice::StyleTTS2Constants
