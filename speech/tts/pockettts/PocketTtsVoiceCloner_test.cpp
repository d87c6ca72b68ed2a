/*
 * Checks the voice cloner against small encoder models written once per suite into a temporary
 * directory. It covers how many conditioning frames are kept and with which values, how files are
 * mixed down, resampled and cut, and how voice files round-trip and are size-checked. failure runs
 * an action and returns the detail text of the processingFailed error it throws, so that each
 * message can be compared whole.
 */
#include "speech/tts/pockettts/PocketTtsVoiceCloner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "speech/tts/pockettts/PocketTTSError.h"
#include "testing/AudioFixtures.h"
#include "testing/PocketTtsModelBuilder.h"
#include "testing/TempDir.h"
#include "testing/WavFile.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using Cloner = PocketTtsVoiceCloner;
using voxl::testing::TempDir;

// The encoders give every frame the mean absolute value of its 1920 samples; the
// empty-batch one answers with a conditioning of no values.
class PocketTtsVoiceClonerTest : public ::testing::Test {
 protected:
  // The models are built once and shared by every test. The empty-batch model declares a
  // conditioning of shape [0, 125, 1024], which has rank 3 and width 1024 but holds no values.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    half_ = platform::ml::MLModel::load(voxl::testing::writeMimiEncoder(dir_->path() / "half", 1024, true));
    single_ = platform::ml::MLModel::load(voxl::testing::writeMimiEncoder(dir_->path() / "single", 1024, false));
    narrow_ = platform::ml::MLModel::load(voxl::testing::writeMimiEncoder(dir_->path() / "narrow", 512, false));
    emptyBatch_ = platform::ml::MLModel::load(voxl::testing::writeShapedModel(
        dir_->path(), "empty_batch", {{"audio", {1, 1, 240000}}}, {{"conditioning", {0, 125, 1024}}}));
  }
  // The models are released before the directory their files were written to is deleted.
  static void TearDownTestSuite() {
    half_.reset();
    single_.reset();
    narrow_.reset();
    emptyBatch_.reset();
    delete dir_;
  }

  // Any other exception type escapes and fails the test. Returning "no error" makes a missing
  // throw show up as a message mismatch.
  static std::string failure(const std::function<void()>& action) {
    try {
      action();
    } catch (const PocketTTSError& error) {
      EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
      return error.detail();
    }
    return "no error";
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::shared_ptr<const platform::ml::MLModel> half_, single_, narrow_, emptyBatch_;
};

TEST_F(PocketTtsVoiceClonerTest, keepsTheFramesThatCoverRealAudio) {
  struct Case {
    std::size_t samples;
    int frames;
  };
  // 24000 samples are 1 s, 12.5 frames of 1920, rounded up to 13. 240000 fill the 10 s input
  // exactly, and 300000 are cut to it, so both give 125.
  for (const Case c : {Case{24000, 13}, Case{240000, 125}, Case{300000, 125}}) {
    SCOPED_TRACE(c.samples);
    std::vector<float> audio(c.samples, -0.5f);
    // Samples past 10 s get another value; if any reached the encoder, the last frame would not
    // read 0.5.
    std::fill(audio.begin() + std::min<std::size_t>(c.samples, 240000), audio.end(), 0.9f);  // beyond 10 s
    for (const auto& encoder : {half_, single_}) {
      const PocketTtsVoiceData voice = Cloner::cloneVoice(audio, *encoder);
      EXPECT_EQ(voice.promptLength, c.frames);
      ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames) * 1024);
      EXPECT_FALSE(voice.cacheSnapshot.has_value());
      // Every sample is -0.5, so every full frame has a mean absolute value of 0.5.
      EXPECT_EQ(voice.audioPrompt[0], 0.5f);
      EXPECT_EQ(voice.audioPrompt.back(), c.samples == 24000 ? 0.25f : 0.5f);  // 960 real samples of 1920
    }
  }
  // 23999 samples are about 0.99996 s, under the 1 s minimum, yet they print as 1.0 with one
  // decimal.
  EXPECT_EQ(failure([] { Cloner::cloneVoice(std::vector<float>(23999, 0.1f), *half_); }),
            "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
  // The 512-wide model fails the width check before any values are read.
  EXPECT_EQ(failure([] { Cloner::cloneVoice(std::vector<float>(24000, 0.1f), *narrow_); }),
            "Conditioning width 512 is not 1024");
  // Rank and width as expected, but an empty batch: nothing to read.
  EXPECT_EQ(failure([] { Cloner::cloneVoice(std::vector<float>(24000, 0.1f), *emptyBatch_); }),
            "Conditioning output holds 0 values, fewer than 13312");
}

TEST_F(PocketTtsVoiceClonerTest, filesAreMixedDownResampledAndCutAfterTenSeconds) {
  const fs::path stereo = dir_->path() / "stereo.wav";
  const fs::path longer = dir_->path() / "long.wav";
  // The two channels, at 0.6 and 0.2 and 44.1 kHz, mix to 0.4 and must be resampled to 24 kHz.
  voxl::testing::writeAudioFile(stereo, {.channels = {"0.6", "0.2"}, .sampleRate = 44100, .seconds = 2.0});
  voxl::testing::writeAudioFile(longer, {.channels = {"0.6", "0.2"}, .sampleRate = 44100, .seconds = 12.0});

  const PocketTtsVoiceData two = Cloner::cloneVoice(stereo, *single_);
  // 2 s at 24 kHz are 48000 samples, exactly 25 frames of 1920.
  EXPECT_EQ(two.promptLength, 25);
  EXPECT_NEAR(two.audioPrompt[10 * 1024], 0.4f, 1e-3f);

  // The kept part ends well inside the decoded audio: the last frame shows no edge.
  const PocketTtsVoiceData twelve = Cloner::cloneVoice(longer, *single_);
  // 12 s are cut to the 125 frames of 10 s.
  EXPECT_EQ(twelve.promptLength, 125);
  EXPECT_NEAR(twelve.audioPrompt[124 * 1024], twelve.audioPrompt[100 * 1024], 1e-5f);
  EXPECT_NEAR(twelve.audioPrompt[124 * 1024], 0.4f, 1e-3f);

  const fs::path empty = dir_->path() / "empty.wav";
  voxl::testing::writePcm16Wav(empty, {}, 24000);
  // The inner error is rethrown inside loadAudio's wrapper, hence the two prefixes.
  EXPECT_EQ(failure([&] { Cloner::cloneVoice(empty, *single_); }),
            "Failed to load audio file: Processing failed: Audio file contains no samples");
  EXPECT_TRUE(failure([&] {
                // A missing file fails when it is opened, so only the prefix is fixed.
                Cloner::cloneVoice(dir_->path() / "absent.wav", *single_);
              }).starts_with("Failed to load audio file: "));
}

TEST_F(PocketTtsVoiceClonerTest, voiceFilesRoundTripAndTheirSizeIsChecked) {
  std::vector<float> audio(50000);
  // The ramp repeats every 977 samples. 50000 samples give ceil(50000 / 1920) = 27 frames of
  // differing values.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 977) / 1000.0f;
  const PocketTtsVoiceData voice = Cloner::cloneVoice(audio, *single_);
  const fs::path file = dir_->path() / "me.voice";
  Cloner::saveVoice(voice, file);
  // There is no header: the file holds exactly four bytes per value.
  EXPECT_EQ(fs::file_size(file), voice.audioPrompt.size() * 4);
  // Equality also compares promptLength and the absent snapshot.
  EXPECT_EQ(Cloner::loadVoice(file), voice);

  struct Case {
    std::size_t bytes;
    int frames;  // 0: the error below
    std::string error;
  };
  // 512000 bytes are 125 frames of 4096 bytes. 4097 keep one frame and drop the odd byte. 516096
  // are 126 frames. 4100 are 1025 values, and 3 and 0 bytes fall under the four-byte floor.
  const Case cases[] = {
      {512000, 125, ""},
      {4097, 1, ""},
      {516096, 0, "Voice file too large: 126 frames (max 125)"},
      {4100, 0, "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
      {3, 0, "Invalid voice file size: 3 bytes (not divisible by embedding dim 1024)"},
      {0, 0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string bytes(c.bytes, '\0');
    const float value = 1.25f;
    // The first four bytes hold 1.25 so that a loaded file's first value can be checked.
    if (c.bytes >= 4) std::memcpy(bytes.data(), &value, 4);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(c.bytes));
    if (c.frames > 0) {
      const PocketTtsVoiceData loaded = Cloner::loadVoice(file);
      EXPECT_EQ(loaded.promptLength, c.frames);
      EXPECT_EQ(loaded.audioPrompt.size(), static_cast<std::size_t>(c.frames) * 1024);
      EXPECT_EQ(loaded.audioPrompt[0], 1.25f);
    } else {
      EXPECT_EQ(failure([&] { Cloner::loadVoice(file); }), c.error);
    }
  }

  // A snapshot voice has no prompt: its file is empty and cannot be loaded.
  Cloner::saveVoice(PocketTtsVoiceData{}, file);
  EXPECT_EQ(fs::file_size(file), 0u);
  // An empty file falls under the four-byte floor. A missing file fails before any size check, as
  // a filesystem error.
  EXPECT_THROW(Cloner::loadVoice(file), PocketTTSError);
  EXPECT_THROW(Cloner::loadVoice(dir_->path() / "absent.voice"), fs::filesystem_error);
}

}  // namespace
}  // namespace VoxLattice
