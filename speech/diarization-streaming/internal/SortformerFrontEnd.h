#pragma once
// The log-mel front end every Sortformer path shares, with its fixed settings: 16 kHz,
// 128 bands, FFT 512, hop 160, symmetric Hann window 400, pre-emphasis 0.97, pad-to 1,
// floor 2^-24 added, bands 0-8000 Hz.

#include <memory>

#include "speech/foundation/AudioMelSpectrogram.h"

namespace VoxLattice::internal {

inline std::unique_ptr<AudioMelSpectrogram> makeSortformerMelSpectrogram() {
  return std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                               AudioMelSpectrogram::LogFloorMode::additive, false);
}

// Frames the centre-padded front end gives for `samples` samples (0 for none).
inline long sortformerFrameCount(long samples) { return samples > 0 ? (samples + 2 * (512 / 2) - 400) / 160 + 1 : 0; }

}  // namespace VoxLattice::internal
