/*
 * Exercises sessions against small model packs written by the pack builder. There is one pack per
 * (EOS offset, Mimi failure frame, bos_before_voice) key, built on first use in a suite-wide temp
 * dir and reused by every test. With endAtStep10 each "hello" piece yields 15 frames, and a
 * frame's first sample rises with the decoder's running frame count. So order, indices and carried
 * decoder state can be checked from the samples alone. The tests cover piece ordering and
 * utterance indices, finishing and cancelling, seed repeatability, and how errors surface.
 */
#include "speech/tts/pockettts/PocketTtsSession.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <tuple>

#include "platform/ml/MLError.h"
#include "speech/tts/pockettts/PocketTTSError.h"
#include "speech/tts/pockettts/PocketTtsModelStore.h"
#include "speech/tts/pockettts/PocketTtsTextProcessing.h"
#include "testing/PocketTtsPackBuilder.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using Synth = PocketTtsSynthesizer;
using voxl::testing::TempDir;

const fs::path kTestData = voxl::testing::sourceDir() / "speech/tts/pockettts/testdata";
constexpr auto kEnglish = PocketTtsLanguage::english;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PocketTtsSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TempDir(); }
  // Stores are cleared before the directory is deleted because their packs live inside it.
  static void TearDownTestSuite() {
    stores_.clear();
    delete dir_;
  }

  // "hello" is spoken as "        Hello." after the voice's two positions; the logit
  // first passes -4 at step 10 with this offset.
  static float endAtStep10() {
    const SentencePieceTokenizer tokenizer(readFile(kTestData / "tokenizer.model"));
    const auto spoken = PocketTtsTextProcessing::normalizeText("hello", false, kEnglish);
    // Two for the voice's positions, one per token of the normalized text, then 13.5, so the
    // offset follows the token count of what is actually spoken.
    return 2.0f + static_cast<float>(tokenizer.encode(spoken.text).size()) + 13.5f;
  }

  static PocketTtsModelStore& store(float eosOffset, int mimiFailAfter = 0, bool bosBeforeVoice = true) {
    const auto key = std::make_tuple(eosOffset, mimiFailAfter, bosBeforeVoice);
    // Each key builds its pack once; a new pack goes in a folder numbered by how many stores
    // exist, so folders never collide.
    if (auto found = stores_.find(key); found != stores_.end()) return *found->second;
    const fs::path base = dir_->path() / std::to_string(stores_.size());
    voxl::testing::writePocketTtsPack(base / "Models" / "pocket-tts" / "v2" / "english",
                                      {.tokenizerModel = readFile(kTestData / "tokenizer.model"),
                                       .eosOffset = eosOffset,
                                       .bosBeforeVoice = bosBeforeVoice,
                                       .mimiFailAfter = mimiFailAfter});
    auto created = std::make_unique<PocketTtsModelStore>(kEnglish, base, PocketTtsPrecision::fp16);
    created->loadIfNeeded();
    return *stores_.emplace(key, std::move(created)).first->second;
  }

  // Temperature 0 by default makes the initial noise all zeros, so frames do not depend on the
  // seed.
  static std::unique_ptr<PocketTtsSession> session(PocketTtsModelStore& store, std::uint64_t seed = 1,
                                                   float temperature = 0.0f) {
    return Synth::withModelStore(
        store, [&] { return Synth::makeSession(store.voiceData("alba"), temperature, seed, kEnglish); });
  }

  // Reads until the frames end; an error that ended them propagates out of next().
  static std::vector<Synth::AudioFrame> drain(PocketTtsSession& session) {
    std::vector<Synth::AudioFrame> out;
    while (auto frame = session.frames().next()) out.push_back(std::move(*frame));
    return out;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::map<std::tuple<float, int, bool>, std::unique_ptr<PocketTtsModelStore>> stores_;
};

// Two spoken pieces give 15 frames each. The blank pieces take no utterance index, so the second
// hello is utterance 1, and the piece enqueued after finish() never plays.
TEST_F(PocketTtsSessionTest, piecesPlayInOrderWithTheirUtteranceIndex) {
  auto s = session(store(endAtStep10()));
  s->enqueue("hello");
  s->enqueue("  \n ");               // nothing to say: no frames, no index
  s->enqueue("\u00A0\u3000\u0085");  // no-break, ideographic space and next line: likewise
  s->enqueue("hello\n");
  s->finish();
  s->enqueue("dropped");
  const auto frames = drain(*s);
  ASSERT_EQ(frames.size(), 30u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Frame i belongs to piece i / 15 at position i % 15; e.g. frame 16 is utterance 1, frameIndex
    // 1, so its first sample must be 17 above frame 0's.
    EXPECT_EQ(frames[i].utteranceIndex, static_cast<int>(i / 15));
    EXPECT_EQ(frames[i].frameIndex, static_cast<int>(i % 15));
    EXPECT_EQ(frames[i].chunkIndex, 0);
    EXPECT_EQ(frames[i].chunkCount, 1);
    // The decoder's count runs on across pieces: frames decoded before + the position.
    EXPECT_EQ(frames[i].samples.front() - static_cast<float>(i) - static_cast<float>(frames[i].frameIndex),
              frames[0].samples.front());
  }
}

TEST_F(PocketTtsSessionTest, finishingCancellingAndAReaderThatStops) {
  auto empty = session(store(endAtStep10()));
  empty->finish();
  EXPECT_TRUE(drain(*empty).empty());

  auto cancelled = session(store(endAtStep10()));
  // Cancelling twice must be harmless and leave no frames.
  cancelled->cancel();
  cancelled->cancel();
  EXPECT_TRUE(drain(*cancelled).empty());

  // 40 words allow 525 frames; the reader walks away after one.
  auto endless = session(store(1000.0f));
  std::string text;
  for (int i = 0; i < 40; ++i) text += "hello ";
  endless->enqueue(text);
  ASSERT_TRUE(endless->frames().next().has_value());
  // The reader's cancel fires the termination callback, which stops the worker and ends the input,
  // so the later enqueue is dropped and no frame follows.
  endless->frames().cancel();
  endless->cancel();  // returns once the generation has stopped
  endless->enqueue("dropped");
  EXPECT_FALSE(endless->frames().next().has_value());
}

TEST_F(PocketTtsSessionTest, seedsRepeatAcrossSessions) {
  auto samples = [&](std::uint64_t seed) {
    auto s = session(store(endAtStep10()), seed, 0.7f);
    s->enqueue("hello");
    s->finish();
    std::vector<float> out;
    for (const auto& frame : drain(*s)) out.push_back(frame.samples.front());
    return out;
  };
  // At temperature 0.7 the seed shapes the noise: the same seed repeats the first samples exactly,
  // another seed changes them.
  EXPECT_EQ(samples(5), samples(5));
  EXPECT_NE(samples(5), samples(6));
}

TEST_F(PocketTtsSessionTest, failures) {
  // The decoder fails at its 31st frame: the first of the third piece.
  auto failing = session(store(endAtStep10(), 30));
  // Three hellos of 15 frames each: the first two decode fully, the third fails on its first
  // frame, and the model's MLError reaches the reader through next().
  for (int i = 0; i < 3; ++i) failing->enqueue("hello");
  failing->finish();
  std::size_t received = 0;
  EXPECT_THROW(
      {
        while (failing->frames().next()) ++received;
      },
      platform::ml::MLError);
  EXPECT_EQ(received, 30u);

  PocketTtsModelStore& noBos = store(endAtStep10(), 0, false);
  // A voice with a prompt and no cache snapshot takes the cloned-voice prefill, which this pack
  // cannot serve without bos_before_voice.
  const PocketTtsVoiceData cloned{std::vector<float>(1024, 0.1f), 1, std::nullopt};
  try {
    Synth::withModelStore(noBos, [&] { return Synth::makeSession(cloned, 0.7f, 1, kEnglish); });
    ADD_FAILURE() << "made a session";
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.detail(),
              "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
              "to get constants_bin/bos_before_voice.bin (added in the VoxLattice #592 fix).");
  }
  try {
    // Outside withModelStore no store is bound, so makeSession fails before touching any model.
    Synth::makeSession(cloned, 0.7f, 1, kEnglish);
    ADD_FAILURE() << "made a session";
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.detail(), "PocketTtsSynthesizer requires a model store context.");
  }
}

}  // namespace
}  // namespace VoxLattice
