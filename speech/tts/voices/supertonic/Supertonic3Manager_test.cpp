/*
 * Tests Supertonic3Manager end to end against a fake model hub that serves a small generated
 * repository. HubFixture publishes the repository and loads a voice style, and each test builds a
 * manager on a temporary cache root. The tests then check the errors, the download behaviour and
 * the audio's length. zeroRuns finds the inserted silences, so the number of chunk joins and the
 * length of each silence can be checked. kindOf reduces a thrown Supertonic3Error to its kind.
 */
#include "speech/tts/voices/supertonic/Supertonic3Manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "speech/tts/voices/supertonic/Supertonic3Error.h"
#include "speech/tts/voices/supertonic/Supertonic3TextChunker.h"
#include "speech/tts/voices/supertonic/Supertonic3UnicodeProcessor.h"
#include "testing/ErrorText.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/ScopedEnvironment.h"
#include "testing/Supertonic3ModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLComputeUnits;

// A hub that serves a small Supertonic-3 repository, and a cache root to download into.
struct HubFixture {
  // Must stay declared before env, because members are constructed in declaration order and env is
  // built from hub.
  voxl::testing::FakeModelHub hub;
  voxl::testing::FakeHubEnvironment env{hub};
  voxl::testing::TempDir built;
  // The manager downloads into this root. built only holds the generated repository and the voice
  // file.
  voxl::testing::TempDir cache;
  Supertonic3VoiceStyle style;

  explicit HubFixture(const voxl::testing::Supertonic3RepositorySpec& layout = {}) {
    const auto repo = voxl::testing::writeSupertonic3Repository(built.path() / "repo", layout);
    voxl::testing::publishFolder(hub, "Orvellan/supertonic-3-coreml", repo);
    style = Supertonic3VoiceStyle::load(voxl::testing::writeSupertonic3VoiceStyle(built.path() / "voice.json", {}));
  }
};

// Runs of at least `length` zeros.
std::vector<size_t> zeroRuns(const std::vector<float>& samples, size_t length) {
  std::vector<size_t> runs;
  size_t run = 0;
  // The loop runs one step past the end, so a run that reaches the last sample is still closed and
  // recorded. For example, {0, 0, 1, 0, 0, 0} with length 2 gives {2, 3}.
  for (size_t i = 0; i <= samples.size(); ++i) {
    if (i < samples.size() && samples[i] == 0.0f) {
      ++run;
      continue;
    }
    if (run >= length) runs.push_back(run);
    run = 0;
  }
  return runs;
}

Supertonic3Error::Kind kindOf(const std::function<void()>& call) {
  return voxl::testing::thrownKind<Supertonic3Error>(call);
}

TEST(Supertonic3Manager, downloadsInitialisesOnceJoinsChunksAndCleansUp) {
  HubFixture fixture;
  Supertonic3Manager manager(fixture.cache.path(), MLComputeUnits::cpuOnly);
  EXPECT_FALSE(manager.isAvailable());
  // Synthesising before initialize() must fail rather than load the models lazily.
  EXPECT_EQ(kindOf([&] { manager.synthesize("Hello.", "en", fixture.style); }), Supertonic3Error::Kind::notInitialized);

  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_TRUE(std::filesystem::exists(fixture.cache.path() / "supertonic-3" / "Vocoder.mlmodelc" / "model.onnx"));
  // An unchanged request count shows that the second initialize() returned without touching the
  // hub or the cache.
  const int requests = fixture.hub.requestCount();
  manager.initialize();  // already ready
  EXPECT_EQ(fixture.hub.requestCount(), requests);

  // Three paragraphs: three chunks joined by 0.3 s (13,230 samples) of silence.
  const std::string text = "The first paragraph.\n\nThe second one.\n\nAnd the third.";
  const auto audio = manager.synthesize(text, "en", fixture.style);
  // 0.3 s × 44,100 Hz = 13,230 samples. Three chunks give two joins, so exactly two runs of that
  // length are expected.
  const auto runs = zeroRuns(audio.samples, 13230);
  ASSERT_EQ(runs.size(), 2u);
  for (const size_t run : runs) EXPECT_LE(run, 13231u);  // a chunk's sine may start at 0
  // The duration is derived from the sample count at the default 44.1 kHz rate.
  EXPECT_FLOAT_EQ(audio.duration, static_cast<float>(audio.samples.size() / 44100.0));

  // After eight steps the audio no longer depends on the noise; with none it does.
  EXPECT_EQ(manager.synthesize(text, "en", fixture.style).samples, audio.samples);
  EXPECT_NE(manager.synthesize(text, "en", fixture.style, 0).samples,
            manager.synthesize(text, "en", fixture.style, 0).samples);

  // No silence: the chunks are joined directly.
  const auto joined = manager.synthesize(text, "en", fixture.style, 8, 1.05f, 0.0f);
  EXPECT_EQ(joined.samples.size(), audio.samples.size() - 2 * 13230);

  // After cleanup the manager behaves as it did before initialisation, and a second cleanup must
  // not throw.
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(kindOf([&] { manager.synthesize("Hello.", "en", fixture.style); }), Supertonic3Error::Kind::notInitialized);
  manager.cleanup();  // nothing to do
}

TEST(Supertonic3Manager, readsLongKoreanChunksWhole) {
  HubFixture fixture;
  // Without a cache folder the voice uses <home>/.cache/voxlattice/Models.
  const voxl::testing::ScopedEnvironment home({{"HOME", fixture.cache.path().string()}});
  const auto manager = Supertonic3Manager::downloadAndCreate(std::nullopt, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(std::filesystem::exists(fixture.cache.path() / ".cache/voxlattice/Models/supertonic-3/tts.json"));
  // 90 syllables without blanks (one chunk of the 90-character limit): 270 jamo after
  // decomposition, more than twice what one pass of the encoder takes.
  std::string korean;
  // Three syllables repeated 30 times give 90 syllables with no blanks.
  for (int word = 0; word < 30; ++word) korean += "\uD55C\uAD6D\uB9D0";
  ASSERT_EQ(Supertonic3TextChunker::chunk(korean, 90).size(), 1u);
  // fitToEncoder splits the single chunk into pieces that the encoder can take. The expected
  // length below is built from these pieces.
  const auto pieces = Supertonic3TextChunker::fitToEncoder(korean, "ko");

  // One step and speed 1.0 give each piece the plain 0.05 s per scalar that the expected sum
  // assumes.
  const auto audio = manager->synthesize(korean, "ko", fixture.style, 1, 1.0f);
  // Every piece is spoken for 0.05 s per encoded scalar: all 270 jamo count.
  size_t expected = 0;
  size_t jamo = 0;
  for (const auto& piece : pieces) {
    const std::string processed = Supertonic3UnicodeProcessor::preprocess(piece, "ko");
    int scalars = 0;
    // Counts UTF-8 scalars by counting every byte that is not a continuation byte (10xxxxxx).
    for (const char byte : processed) scalars += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    ASSERT_LE(scalars, 128);
    // Subtracts 10: "<ko>" is 4 characters, "</ko>" is 5 and the full stop is 1.
    jamo += static_cast<size_t>(scalars - 10);  // less the tags and the closing full stop
    // The arithmetic is done in float first, then truncated, with the same rounding as the
    // synthesiser. For example, 128 scalars give 6.4 s, which is 282,240 samples.
    expected += static_cast<size_t>(static_cast<double>(0.05f * static_cast<float>(scalars)) * 44100);
  }
  EXPECT_EQ(jamo, 270u);
  // The pieces are joined by the default 0.3 s silence, 13,230 samples each.
  EXPECT_EQ(audio.samples.size(), expected + (pieces.size() - 1) * 13230);
}

TEST(Supertonic3Manager, takesSampleRateAndSilenceFromTheConfiguration) {
  HubFixture fixture({.ttsJson = R"({"ae": {"sample_rate": 24000, "base_chunk_size": 512},)"
                                 R"( "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})"});
  Supertonic3Manager manager(fixture.cache.path(), MLComputeUnits::cpuOnly);
  manager.initialize();
  const auto audio = manager.synthesize("One.\n\nTwo.", "en", fixture.style, 8, 1.0f, 0.5f);
  // 0.5 s at the configured 24 kHz is 12,000 samples. The default 44.1 kHz rate would give a
  // longer run.
  const auto runs = zeroRuns(audio.samples, 12000);  // 0.5 s at 24 kHz
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_LE(runs[0], 12001u);
  // "<en>One.</en>": 13 characters, 0.65 s at 24 kHz per chunk.
  EXPECT_EQ(audio.samples.size(), 2 * static_cast<size_t>(static_cast<double>(0.05f * 13) * 24000) + 12000);
  EXPECT_FLOAT_EQ(audio.duration, static_cast<float>(audio.samples.size() / 24000.0));
}

TEST(Supertonic3Manager, refusesBlankTextUnknownLanguagesAndUnusableSilences) {
  HubFixture fixture;
  Supertonic3Manager manager(fixture.cache.path(), MLComputeUnits::cpuOnly);
  manager.initialize();
  EXPECT_EQ(kindOf([&] { manager.synthesize(" \n ", "en", fixture.style); }), Supertonic3Error::Kind::emptyText);
  EXPECT_EQ(kindOf([&] { manager.synthesize("Hello.", "xx", fixture.style); }),
            Supertonic3Error::Kind::unsupportedLanguage);
  // 1e6 s × 44,100 Hz = 4.41e10 samples, which is more than a 32-bit count (about 4.29e9) can
  // hold. Infinity and NaN are not finite.
  for (const float silence : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e6f}) {
    try {
      manager.synthesize("Hello.", "en", fixture.style, 8, 1.0f, silence);
      ADD_FAILURE() << "accepted " << silence;
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.kind(), Supertonic3Error::Kind::inferenceFailed);
      EXPECT_NE(std::string(error.what()).find("silence of "), std::string::npos) << error.what();
    }
  }
}

TEST(Supertonic3Manager, staysUninitialisedWhenTheCharacterTableIsBad) {
  HubFixture fixture;
  // The repository is written straight into the cache, so initialize() finds every required file
  // and never contacts the hub.
  std::filesystem::create_directories(fixture.cache.path() / "supertonic-3");
  voxl::testing::writeSupertonic3Repository(fixture.cache.path() / "supertonic-3", {});
  // The second entry is a string, so the table fails to load only after the models have loaded.
  std::ofstream(fixture.cache.path() / "supertonic-3" / "unicode_indexer.json") << R"([1, "two"])";
  Supertonic3Manager manager(fixture.cache.path(), MLComputeUnits::cpuOnly);
  try {
    manager.initialize();
    ADD_FAILURE() << "initialised";
  } catch (const Supertonic3Error& error) {
    EXPECT_EQ(error.kind(), Supertonic3Error::Kind::unicodeIndexerLoadFailed);
    EXPECT_STREQ(error.what(), "Supertonic3 unicode_indexer.json load failed: entry 1 is not a 64-bit integer");
  }
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(fixture.hub.requestCount(), 0);  // the cache was complete

  // Every hub request now gets a 500 reply, so an empty cache cannot be filled.
  fixture.hub.setHandler([](const voxl::testing::FakeModelHub::Request&) {
    return voxl::testing::FakeModelHub::Reply{.status = 500, .body = "down"};
  });
  voxl::testing::TempDir empty;
  Supertonic3Manager unreachable(empty.path(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(kindOf([&] { unreachable.initialize(); }), Supertonic3Error::Kind::downloadFailed);
  EXPECT_FALSE(unreachable.isAvailable());
}

}  // namespace
}  // namespace VoxLattice
