/*
 * Runs the factory against generated WAV files, with TMPDIR pointed at a scratch folder. It covers
 * a normal 48 kHz stereo conversion, an empty file and a set of failures. Each test checks the
 * samples or the error text. It also checks that the scratch folder holds no files afterwards,
 * since every temporary file loses its name as soon as it is made.
 */
#include "speech/foundation/AudioSourceFactory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "speech/foundation/AudioConverter.h"
#include "speech/foundation/AudioSourceError.h"
#include "testing/AudioFixtures.h"
#include "testing/TempDir.h"
#include "testing/WavFile.h"

namespace VoxLattice {
namespace {

// Points the temporary directory at a test folder for the object's life.
class TemporaryDirectoryOverride {
 public:
  // Keeps the previous value so the destructor can put it back.
  explicit TemporaryDirectoryOverride(const std::filesystem::path& path) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~TemporaryDirectoryOverride() {
    // An empty saved value is restored as unset; the factory treats both alike by using /tmp.
    if (old_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

TEST(AudioSourceFactory, convertsBlockByBlockIntoAPrivateTemporaryFile) {
  voxl::testing::TempDir inputs, temporary;
  const auto path = inputs.path() / "stereo48k.wav";
  voxl::testing::writeAudioFile(path, {.channels = {"0.5*sin(2*PI*300*t)", "0.5*sin(2*PI*300*t)"},
                                       .sampleRate = 48000,
                                       .seconds = 3.0,
                                       .encoderArguments = {"-c:a", "pcm_s16le"}});
  TemporaryDirectoryOverride override(temporary.path());
  const AudioSourceFactory factory;
  auto [source, loadDuration] = factory.makeDiskBackedSource(path, 16000);
  // A second call on the same factory must get a different file name.
  auto second = factory.makeDiskBackedSource(path, 16000);

  // 3 s at 48 kHz converted to 16 kHz: 3 × 16000 = 48000 mono samples.
  EXPECT_EQ(source.sampleCount(), 48000);
  EXPECT_GT(loadDuration, 0.0);
  EXPECT_EQ(source.fileURL().parent_path(), temporary.path());
  EXPECT_TRUE(std::regex_match(source.fileURL().filename().string(),
                               std::regex("voxlattice-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                          "[0-9A-F]{12}\\.raw")))
      << source.fileURL();
  EXPECT_NE(source.fileURL(), second.source.fileURL());
  // The files lost their names at once: however the process ends, no audio stays.
  EXPECT_TRUE(filesIn(temporary.path()).empty());

  // The same signal as the in-memory route, up to the two routes' rate filters.
  const auto inMemory = AudioConverter().resampleAudioFile(path);
  ASSERT_EQ(inMemory.size(), 48000u);
  std::vector<float> fromDisk(48000);
  source.copySamples(fromDisk.data(), 0, 48000);
  // Leaves out the first and last 1000 samples and compares every 101st sample in between, within
  // 2e-3.
  for (std::size_t i = 1000; i < 47000; i += 101) EXPECT_NEAR(fromDisk[i], inMemory[i], 2e-3f) << i;

  source.cleanup();
  second.source.cleanup();
  EXPECT_TRUE(filesIn(temporary.path()).empty());
}

TEST(AudioSourceFactory, emptyAudioGivesAnEmptySource) {
  voxl::testing::TempDir inputs, temporary;
  voxl::testing::writeAudioFile(inputs.path() / "empty.wav", {.sampleRate = 44100, .seconds = 0.0});
  TemporaryDirectoryOverride override(temporary.path());
  auto result = AudioSourceFactory().makeDiskBackedSource(inputs.path() / "empty.wav", 16000);
  // A zero-length input is no error: the space check is skipped and the source holds no samples.
  EXPECT_EQ(result.source.sampleCount(), 0);
  result.source.cleanup();
}

TEST(AudioSourceFactory, failuresReportTheirCauseAndLeaveNoFileBehind) {
  voxl::testing::TempDir inputs, temporary;
  const auto path = inputs.path() / "ten-seconds.wav";
  voxl::testing::writeAudioFile(path, {.sampleRate = 16000, .seconds = 10.0});
  std::ofstream(inputs.path() / "zero-rate.wav", std::ios::binary)
      << std::string("RIFF\x24\x01\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\0\0\0\0\0\0\0\0\x02\0\x10\0data\0\x01\0\0", 44)
      << std::string(256, '\x01');
  TemporaryDirectoryOverride override(temporary.path());
  const AudioSourceFactory factory;
  // Checks three things: the message starts with the given text, what() adds only the "Processing
  // failed: " prefix, and no temporary file remains.
  auto expectFailure = [&](const std::filesystem::path& input, int rate, const std::string& messageStart) {
    try {
      factory.makeDiskBackedSource(input, rate);
      ADD_FAILURE() << "no error for " << input;
    } catch (const AudioSourceError& e) {
      EXPECT_EQ(e.message().rfind(messageStart, 0), 0u) << e.message();
      EXPECT_EQ(std::string(e.what()), "Processing failed: " + e.message());
    }
    EXPECT_TRUE(filesIn(temporary.path()).empty());
  };
  // A missing input fails when the file is opened, so the error gets the creation-failed prefix.
  expectFailure(inputs.path() / "missing.wav", 16000, "Streaming audio source creation failed: ");
  expectFailure(inputs.path() / "zero-rate.wav", 16000, "Streaming audio source creation failed: ");
  // A zero target rate is refused as an AudioSourceError of its own, without the prefix and before
  // any temporary file is made.
  expectFailure(path, 0, "Invalid target sample rate 0");
  // 48 bytes at 1 Hz would be 16,000 times as many samples.
  voxl::testing::writePcm16Wav(inputs.path() / "one-hertz.wav", std::vector<float>(24, 0.5f), 1);
  expectFailure(inputs.path() / "one-hertz.wav", 16000,
                "Streaming audio source creation failed: Unsupported sample rate 1 Hz: audio must be sampled at "
                "1000 to 768000 Hz");
  // Four gigabytes of silence at 1 kHz (a sparse file: no disk space) raised to 768 kHz:
  // terabytes that no temporary folder has free, refused before a byte is written.
  const auto large = inputs.path() / "large.wav";
  std::ofstream(large, std::ios::binary) << std::string(
      "RIFF\xf8\xff\xff\xffWAVEfmt \x10\0\0\0\x01\0\x01\0\xe8\x03\0\0\xd0\x07\0\0\x02\0\x10\0data\xf0\xff\xff\xff", 44);
  std::filesystem::resize_file(large, 44 + 0xfffffff0ull);
  // The space error comes after the temporary file was opened; the folder stays empty because its
  // name was removed at once.
  expectFailure(large, 768000, "Not enough free space for the converted audio: it needs ");

  // A write that fails halfway (the file-size limit stands in for a full disk).
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // 64 KiB is far below the output of 10 s at 16 kHz (160000 × 4 = 640000 bytes), so writing stops
  // partway.
  small.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  expectFailure(path, 16000, "Streaming audio source creation failed: File too large");
  // Restores the limit and the signal so later writes of the process are not cut off.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, SIG_DFL);

  // A temporary directory that does not exist.
  TemporaryDirectoryOverride missing(temporary.path() / "gone");
  try {
    factory.makeDiskBackedSource(path, 16000);
    ADD_FAILURE() << "no error";
  } catch (const AudioSourceError& e) {
    // The open fails, and the message names the path the file would have had.
    EXPECT_EQ(
        e.message().rfind("Failed to create temporary audio buffer at " + (temporary.path() / "gone").string(), 0), 0u)
        << e.message();
  }
}

}  // namespace
}  // namespace VoxLattice
