#pragma once
// Audio files made at test time with the ffmpeg command-line tool, so that no audio is
// ever committed. Each channel is an expression of time `t` in seconds (FFmpeg's
// aevalsrc syntax), for example "0.5*sin(2*PI*440*t)".
//
//   voxl::testing::writeAudioFile(dir.path() / "a.mp3", {.channels = {"sin(2*PI*440*t)"},
//                                 .sampleRate = 44100, .seconds = 2.0});

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace voxl::testing {

struct AudioFixture {
  std::vector<std::string> channels = {"0.5*sin(2*PI*440*t)"};
  int sampleRate = 16000;
  double seconds = 1.0;
  // Encoder arguments placed before the output name, e.g. {"-c:a", "pcm_s16le"}; the
  // container follows from the file's extension.
  std::vector<std::string> encoderArguments;
};

// Writes the file; throws std::runtime_error with ffmpeg's exit status on failure.
void writeAudioFile(const std::filesystem::path& path, const AudioFixture& fixture);

// A speech-like signal at 16 kHz: a voiced buzz (120 Hz with harmonics and a gliding
// pitch) in 0.8 s bursts, faint noise between them; deterministic. The voice-activity
// reference outputs were computed on exactly this signal.
std::vector<float> voicedBursts(std::size_t count);

// `count` samples of a sine at `hz` and `sampleRate`, starting at sample `offset` of the
// wave: amplitude * sin(2 pi hz (n + offset) / sampleRate).
std::vector<float> sineTone(double hz, std::size_t count, double sampleRate = 16000, float amplitude = 0.3f,
                            std::size_t offset = 0);

}  // namespace voxl::testing
