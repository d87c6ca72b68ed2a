#pragma once
// Input files for the audio benchmarks, made with the ffmpeg tool in a folder of their
// own under the temporary directory (removed by the caller), and a way to time the
// tool itself.

#include <filesystem>
#include <string>
#include <vector>

namespace voxl::bench {

// Runs a program and waits; returns its exit status (-1 when it cannot start).
int run(const std::vector<std::string>& args);

// A speech-like signal (a tone under a syllable-rate envelope plus noise) of
// `seconds` at `rate` Hz on `channels` channels, encoded by the file's extension with
// `encoder` arguments. Throws std::runtime_error when ffmpeg fails.
void makeAudioFile(const std::filesystem::path& path, double seconds, int rate, int channels,
                   const std::vector<std::string>& encoder = {});

// A fresh folder under the temporary directory.
std::filesystem::path makeWorkFolder(const std::string& name);

}  // namespace voxl::bench
