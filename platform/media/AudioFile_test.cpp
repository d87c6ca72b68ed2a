/*
 * Tests AudioFile against files written by a test fixture. It checks that each common container
 * and codec decodes to planar float32 at its own rate with the expected length and level. It also
 * checks that unreadable input, non-regular files and protocol-like names are refused with
 * MediaError, that colons in a name stay part of a local path, and that a zero-length stream reads
 * as no frames.
 */
#include "platform/media/AudioFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "platform/media/MediaError.h"
#include "testing/AudioFixtures.h"
#include "testing/TempDir.h"

namespace platform::media {
namespace {

// Reads until read() returns 0 and returns the total frame count, optionally collecting channel 0
// along the way.
std::int64_t readAll(AudioFile& file, std::vector<float>* firstChannel = nullptr) {
  auto block = PcmBuffer::make(file.processingFormat(), 4096);
  std::int64_t total = 0;
  while (std::uint32_t n = file.read(*block, 4096)) {
    if (firstChannel)
      firstChannel->insert(firstChannel->end(), block->floatChannelData(0), block->floatChannelData(0) + n);
    total += n;
  }
  return total;
}

TEST(AudioFile, decodesEveryFormatToPlanarFloatAtTheFilesRate) {
  struct Case {
    const char* name;
    std::vector<std::string> encoder;
    int rate;
    // For lossy codecs, the decoded count and the container's length may differ from the exact
    // count, so they are checked within 2048 frames.
    bool exactLength;  // lossy codecs may pad by up to a frame
  };
  const Case cases[] = {
      {"a.wav", {"-c:a", "pcm_s16le"}, 44100, true},
      {"a.flac", {}, 48000, true},
      {"a.mp3", {}, 44100, false},
      {"a.m4a", {"-c:a", "aac"}, 44100, false},
      {"a.ogg", {"-c:a", "libvorbis"}, 44100, false},
      {"a.opus", {"-c:a", "libopus"}, 48000, false},
  };
  voxl::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    voxl::testing::writeAudioFile(path, {.channels = {"0.5*sin(2*PI*440*t)", "0.25*sin(2*PI*660*t)"},
                                         .sampleRate = c.rate,
                                         .seconds = 1.5,
                                         .encoderArguments = c.encoder});
    AudioFile file = AudioFile::open(path);
    EXPECT_EQ(file.processingFormat(), (AudioFormat{.sampleFormat = SampleFormat::float32,
                                                    .sampleRate = static_cast<double>(c.rate),
                                                    .channelCount = 2,
                                                    .interleaved = false}));
    // 1.5 seconds of audio: 66150 frames at 44100 Hz, or 72000 at 48000 Hz.
    const std::int64_t expected = c.rate * 3 / 2;
    std::vector<float> left;
    const std::int64_t total = readAll(file, &left);
    // framePosition() must equal the sum of everything read() returned.
    EXPECT_EQ(file.framePosition(), total);
    if (c.exactLength) {
      EXPECT_EQ(total, expected);
      EXPECT_EQ(file.length(), expected);
    } else {
      EXPECT_NEAR(static_cast<double>(total), static_cast<double>(expected), 2048.0);
      EXPECT_NEAR(static_cast<double>(file.length()), static_cast<double>(expected), 2048.0);
    }
    // The middle half, past any encoder start-up transient.
    float peak = 0;
    // The left channel was written with amplitude 0.5, so its peak in the middle half must be
    // within 0.05 of that.
    for (std::size_t i = left.size() / 4; i < left.size() * 3 / 4; ++i) peak = std::max(peak, std::abs(left[i]));
    EXPECT_NEAR(peak, 0.5f, 0.05f);
    auto after = PcmBuffer::make(file.processingFormat(), 16);
    // Once the end is reached, later reads keep returning 0.
    EXPECT_EQ(file.read(*after, 16), 0u);
  }
}

// A WAV header that states a sample rate of 0 (and byte rate 0) over some data.
void writeWavWithRate(const std::filesystem::path& path, std::uint32_t rate) {
  // Both values are appended in host byte order, which gives the little-endian layout WAV uses on
  // little-endian hosts.
  auto u32 = [](std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); };
  std::string s = "RIFF";
  u32(s, 36 + 200);
  s += "WAVEfmt ";
  u32(s, 16);
  u16(s, 1);
  u16(s, 1);
  u32(s, rate);
  // The byte rate is rate × 2 for one 16-bit channel, so with rate 0 both rate fields are zero.
  u32(s, rate * 2);
  u16(s, 2);
  u16(s, 16);
  s += "data";
  u32(s, 200);
  // 200 bytes of sample data, which is 100 mono 16-bit frames.
  s.append(200, '\x10');
  std::ofstream(path, std::ios::binary) << s;
}

TEST(AudioFile, refusesWhatCannotBeReadAsAudio) {
  voxl::testing::TempDir dir;
  writeWavWithRate(dir.path() / "zero-rate.wav", 0);
  std::ofstream(dir.path() / "text.wav") << "this is not audio at all, just words";
  std::ofstream(dir.path() / "empty.wav");
  // The cases are a zero stated rate, text posing as WAV, an empty file, and a path that does not
  // exist. Each must throw MediaError.
  for (const char* name : {"zero-rate.wav", "text.wav", "empty.wav", "missing.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(AudioFile::open(dir.path() / name), MediaError);
  }
  try {
    AudioFile::open(dir.path() / "zero-rate.wav");
  } catch (const MediaError& e) {
    // The error message must name the file it was about.
    EXPECT_NE(std::string(e.what()).find("zero-rate.wav"), std::string::npos) << e.what();
  }
}

// A FIFO would block the open until a writer came; a device would never end.
TEST(AudioFile, opensOnlyRegularFiles) {
  voxl::testing::TempDir dir;
  const auto fifo = dir.path() / "speech.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::filesystem::path path;
    std::string message;
  } cases[] = {
      {fifo, "Cannot open audio file " + fifo.string() + ": it is not a regular file"},
      {"/dev/zero", "Cannot open audio file /dev/zero: it is not a regular file"},
      {dir.path(), "Cannot open audio file " + dir.path().string() + ": it is a folder, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      AudioFile::open(c.path);
      ADD_FAILURE() << "opened";
    } catch (const MediaError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(AudioFile, opensNamesWithColonsAsPlainLocalFiles) {
  voxl::testing::TempDir dir;
  const auto path = dir.path() / "meeting 10:30.wav";
  voxl::testing::writeAudioFile(path, {.sampleRate = 16000, .seconds = 0.5});
  AudioFile file = AudioFile::open(path);
  // 0.5 seconds at 16000 Hz is 8000 frames, read from a name that contains a colon.
  EXPECT_EQ(readAll(file), 8000);
  // Protocol names are not followed: this is a (missing) local path, not a request.
  EXPECT_THROW(AudioFile::open("http://127.0.0.1:9/a.wav"), MediaError);
}

TEST(AudioFile, anEmptyStreamReadsAsNoFrames) {
  voxl::testing::TempDir dir;
  const auto path = dir.path() / "empty.wav";
  voxl::testing::writeAudioFile(path, {.sampleRate = 16000, .seconds = 0.0});
  AudioFile file = AudioFile::open(path);
  EXPECT_EQ(readAll(file), 0);
}

}  // namespace
}  // namespace platform::media
