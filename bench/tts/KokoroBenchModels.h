#pragma once
// Graphs for the Kokoro benchmarks.

#include <filesystem>

#include "testing/ModelFolderBuilder.h"

namespace voxl::bench {

// The seven stage models with Kokoro's boundary tensor sizes (bert 768, d 640, t_en and
// asr 512, en 640 channels, 22-channel sources, 600 samples per frame) but trivial
// bodies, into `folder`; every token lasts 4 frames.
void writeKokoroBoundaryStages(const std::filesystem::path& folder);

// A vocoder-shaped block on x [1, 512, F]: LeakyRelu (as Max(x, 0.1 x)), ConvTranspose1d
// 512 -> 256 (×10), a residual block of two Conv1d, ConvTranspose1d 256 -> 128 (×6), a
// residual block, Conv1d 128 -> 22: [1, 22, 60 F], as the generator before its inverse
// STFT (hop 5: 300 samples per frame at 24 kHz).
voxl::testing::SmallModel kokoroVocoderBlock();

}  // namespace voxl::bench
