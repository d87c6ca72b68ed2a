#pragma once
// Mono 16-bit PCM WAV files written from float samples at test time.
//
//   voxl::testing::writePcm16Wav(dir.path() / "a.wav", samples);  // 16 kHz

#include <filesystem>
#include <vector>

namespace voxl::testing {

// Samples are clamped to [-1, 1] and rounded to 16 bits (no normalisation). Throws
// std::runtime_error when the file cannot be written.
void writePcm16Wav(const std::filesystem::path& file, const std::vector<float>& samples, int sampleRate = 16000);

}  // namespace voxl::testing
