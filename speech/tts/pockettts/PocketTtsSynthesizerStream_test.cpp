// The synthesis loop and its stream, on small working packs (testing/PocketTtsPackBuilder).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include "platform/ml/MLError.h"
#include "speech/tts/pockettts/PocketTTSError.h"
#include "speech/tts/pockettts/PocketTtsModelStore.h"
#include "speech/tts/pockettts/PocketTtsSynthesizer.h"
#include "speech/tts/pockettts/PocketTtsTextProcessing.h"
#include "testing/PocketTtsPackBuilder.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using Synth = PocketTtsSynthesizer;
using voxl::testing::TempDir;

// The tokenizer model here is written into every pack and also read by startPosition, so the token
// counts the tests expect match the ones synthesis sees.
const fs::path kStreamTestData = voxl::testing::sourceDir() / "speech/tts/pockettts/testdata";
constexpr auto kStreamEnglish = PocketTtsLanguage::english;

std::string readStreamFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One temporary directory and a cache of loaded stores are shared by every test in the suite, so a
// pack is written and loaded only once per setting.
class PocketTtsSynthesizerStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TempDir(); }
  static void TearDownTestSuite() {
    // Stores are released before the directory is deleted, since their packs live under it.
    stores_.clear();
    delete dir_;
  }

  // The position the flow step starts from for a chunk's text: the voice's two cached
  // positions and the spoken text's tokens.
  static float startPosition(const std::string& text) {
    const SentencePieceTokenizer tokenizer(readStreamFile(kStreamTestData / "tokenizer.model"));
    const auto spoken = PocketTtsTextProcessing::normalizeText(text, false, kStreamEnglish);
    // The text is normalised as for synthesis before tokenizing, so the count is that of the
    // spoken text; the flow step's position starts two past the voice's cached positions.
    return 2.0f + static_cast<float>(tokenizer.encode(spoken.text).size());
  }

  // A loaded store whose pack ends speech at `eosOffset` (one pack per setting).
  static PocketTtsModelStore& store(float eosOffset, int mimiFailAfter = 0) {
    // Each distinct pair of end offset and decoder failure point gets its own pack; a repeated
    // pair reuses the loaded store.
    const auto key = std::make_pair(eosOffset, mimiFailAfter);
    auto found = stores_.find(key);
    if (found != stores_.end()) return *found->second;
    // The subdirectory is named by the number of stores made so far (0, 1, 2, …), so packs never
    // overwrite each other.
    const fs::path base = dir_->path() / std::to_string(stores_.size());
    voxl::testing::writePocketTtsPack(base / "Models" / "pocket-tts" / "v2" / "english",
                                      {.tokenizerModel = readStreamFile(kStreamTestData / "tokenizer.model"),
                                       .eosOffset = eosOffset,
                                       .mimiFailAfter = mimiFailAfter});
    auto created = std::make_unique<PocketTtsModelStore>(kStreamEnglish, base, PocketTtsPrecision::fp16);
    // Loading here means pack errors surface when the store is first requested.
    created->loadIfNeeded();
    return *stores_.emplace(key, std::move(created)).first->second;
  }

  // Drains the stream until next() returns nothing; an error the generation ended with propagates
  // out of the loop.
  static std::vector<Synth::AudioFrame> frames(PocketTtsModelStore& store, const std::string& text,
                                               std::optional<std::uint64_t> seed = 1, float temperature = 0.0f,
                                               int maxTokens = 50) {
    return Synth::withModelStore(store, [&] {
      Synth::Stream stream = Synth::synthesizeStreaming(text, "alba", temperature, seed, maxTokens, kStreamEnglish);
      std::vector<Synth::AudioFrame> out;
      while (auto frame = stream.next()) out.push_back(std::move(*frame));
      return out;
    });
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::map<std::pair<float, int>, std::unique_ptr<PocketTtsModelStore>> stores_;
};

TEST_F(PocketTtsSynthesizerStreamTest, chunksStopAfterTheEndOfSpeech) {
  const std::string longText = "this is a longer sentence here";
  struct Case {
    const char* label;
    std::string text;
    float eosOffset;
    std::size_t frames;
  };
  // With an offset of start + 13.5, the logit at step 9 is (start + 9) − (start + 13.5) = −4.5.
  // Speech ends at the first step whose logit is above −4. The one-word and longer chunks keep
  // producing frames past that step, 15 and 13 in all.
  const Case cases[] = {
      // The logit is -4.5 at step 9 and -3.5 at step 10.
      {"short chunk, end at step 10", "hello", startPosition("hello") + 13.5f, 15},
      {"long chunk, end at step 10", longText, startPosition(longText) + 13.5f, 13},
      // The logit is exactly -4 at step 10: the end comes at step 11.
      {"a logit of -4 is no end", "hello", startPosition("hello") + 14.0f, 16},
      {"one word without an end", "hello", 1000.0f, 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto out = frames(store(c.eosOffset), c.text);
    ASSERT_EQ(out.size(), c.frames);
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].frameIndex, static_cast<int>(i));
      EXPECT_EQ(out[i].samples.size(), 1920u);
    }
  }
}

TEST_F(PocketTtsSynthesizerStreamTest, stateCarriesAcrossFramesAndChunks) {
  // Three chunks of "hello." (two tokens; joined they pass the limit of 3), each spoken
  // as "Hello." and ending at step 10.
  PocketTtsModelStore& shortStore = store(startPosition("hello.") + 13.5f);
  // A token limit of 3 splits the text into three chunks of 15 frames each, 45 in all.
  const auto out = frames(shortStore, "hello. hello. hello.", 1, 0.0f, 3);
  ASSERT_EQ(out.size(), 45u);
  const float start = startPosition("hello.");
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Synth::AudioFrame& frame = out[i];
    EXPECT_EQ(frame.chunkIndex, static_cast<int>(i / 15));
    EXPECT_EQ(frame.chunkCount, 3);
    EXPECT_EQ(frame.frameIndex, static_cast<int>(i % 15));
    EXPECT_FALSE(frame.utteranceIndex.has_value());
    // frames decoded before (the decoder's state) + the latent (the flow step's position)
    EXPECT_EQ(frame.samples.front(), static_cast<float>(i) + start + static_cast<float>(frame.frameIndex));
  }
}

TEST_F(PocketTtsSynthesizerStreamTest, seedsRepeatExactly) {
  PocketTtsModelStore& shortStore = store(startPosition("hello") + 13.5f);
  auto samples = [&](std::optional<std::uint64_t> seed) {
    std::vector<float> all;
    for (const auto& frame : frames(shortStore, "hello", seed, 0.7f)) all.push_back(frame.samples.front());
    return all;
  };
  // At temperature 0.7 the noise depends on the seed: the same seed repeats exactly and different
  // seeds differ.
  EXPECT_EQ(samples(5), samples(5));
  EXPECT_NE(samples(5), samples(6));
  // Without a seed each call draws a fresh one, so two runs differ.
  EXPECT_NE(samples(std::nullopt), samples(std::nullopt));
}

TEST_F(PocketTtsSynthesizerStreamTest, errorsCancellationAndTheStoreBinding) {
  // The decoder fails at its 31st frame: the first of chunk 3.
  PocketTtsModelStore& failing = store(startPosition("hello.") + 13.5f, 30);
  std::size_t received = 0;
  Synth::withModelStore(failing, [&] {
    Synth::Stream stream = Synth::synthesizeStreaming("hello. hello. hello.", "alba", 0.0f, 1, 3, kStreamEnglish);
    EXPECT_THROW(
        {
          while (stream.next()) ++received;
        },
        platform::ml::MLError);
  });
  EXPECT_EQ(received, 30u);

  PocketTtsModelStore& endless = store(1000.0f);
  Synth::withModelStore(endless, [&] {
    Synth::Stream stream = Synth::synthesizeStreaming("hello", "alba", 0.0f, 1, 50, kStreamEnglish);
    ASSERT_TRUE(stream.next().has_value());
    // Cancelling after the first frame ends the stream; the next read reports no frame rather than
    // an error.
    stream.cancel();
    EXPECT_FALSE(stream.next().has_value());  // ended without an error
  });

  // withModelStore restores the previous binding, none here, so a later call outside it has no
  // store.
  EXPECT_EQ(Synth::boundModelStore(), nullptr);
  try {
    Synth::synthesizeStreaming("hello", "alba", 0.7f, 1, 50, kStreamEnglish);
    ADD_FAILURE() << "no error";
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.detail(), "PocketTtsSynthesizer requires a model store context.");
  }
  for (const float temperature : {-0.5f, std::nanf("")}) {
    EXPECT_THROW(
        Synth::withModelStore(
            endless, [&] { return Synth::synthesize("hi", "alba", temperature, 1, false, 50, kStreamEnglish); }),
        PocketTTSError);
  }
}

TEST_F(PocketTtsSynthesizerStreamTest, bufferedSynthesisJoinsTheFrames) {
  PocketTtsModelStore& shortStore = store(startPosition("hello") + 13.5f);
  const Synth::SynthesisResult raw = Synth::withModelStore(
      shortStore, [] { return Synth::synthesize("hello", "alba", 0.0f, 1, false, 50, kStreamEnglish); });
  EXPECT_EQ(raw.frameCount, 15);
  EXPECT_EQ(raw.samples.size(), 15u * 1920);
  EXPECT_FALSE(raw.eosStep.has_value());
  ASSERT_GT(raw.audio.size(), 44u);
  // Bytes 24–27 of the WAV header hold the sample rate, little-endian.
  const std::uint32_t rate = raw.audio[24] | raw.audio[25] << 8 | raw.audio[26] << 16 | raw.audio[27] << 24;
  EXPECT_EQ(rate, 24000u);

  const Synth::SynthesisResult filtered = Synth::withModelStore(
      shortStore, [] { return Synth::synthesize("hello", "alba", 0.0f, 1, true, 50, kStreamEnglish); });
  // De-essing keeps the sample count but changes the samples.
  EXPECT_EQ(filtered.samples.size(), raw.samples.size());
  EXPECT_NE(filtered.samples, raw.samples);
}

}  // namespace
}  // namespace VoxLattice
