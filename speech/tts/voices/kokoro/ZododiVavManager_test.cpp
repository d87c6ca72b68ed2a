/*
 * Runs the manager end to end against a fake model hub serving a test Kokoro repository, in which
 * each token is heard as its own tone, so the audio can be decoded back into token ids. The tests
 * parse the WAV bytes, take the dominant frequency in each token's span and compare the ids with
 * the expected phonemes; the number of frames per token depends on the style row, so it shows
 * which row the manager chose. The fixture points the environment at the hub and a temporary home,
 * so every download and cache stays inside the test. The Mandarin tests add dictionaries, HMM
 * tables and classifier files, then remove or break them to check what the pipeline falls back to.
 */
#include "speech/tts/voices/kokoro/ZododiVavManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/dsp/RealFft.h"
#include "speech/tts/frontend/AssetDownloader.h"
#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/frontend/mandarin/MandarinJiebaHmmTables.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"
#include "testing/FakeModelHub.h"
#include "testing/KokoroModelBuilder.h"
#include "testing/MandarinModelBuilder.h"
#include "testing/OutputCapture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using voxl::testing::FakeModelHub;
using voxl::testing::ScopedEnvironment;
using voxl::testing::TempDir;

// Header fields and samples decoded by parseWav.
struct Wav {
  int sampleRate = 0;
  int channels = 0;
  int bits = 0;
  std::vector<float> samples;
};

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Little-endian read; the top byte is widened to uint32 first so that shifting it by 24 cannot
  // overflow int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Reads the 44-byte header (channels at 22, rate at 24, bits per sample at 34, data length at 40)
// and expects the data chunk to fill the rest of the bytes exactly.
Wav parseWav(const std::vector<std::uint8_t>& bytes) {
  Wav wav;
  EXPECT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
  wav.channels = bytes[22] | (bytes[23] << 8);
  wav.sampleRate = static_cast<int>(u32(bytes, 24));
  wav.bits = bytes[34] | (bytes[35] << 8);
  const std::uint32_t dataBytes = u32(bytes, 40);
  EXPECT_EQ(dataBytes + 44, bytes.size());
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    std::int16_t v = 0;
    std::memcpy(&v, &bytes[i], 2);
    // 16-bit samples are scaled by 32767, so a full-scale sample reads as about 1.0 and the peak
    // check can use a 1e-3 tolerance.
    wav.samples.push_back(v / 32767.0f);
  }
  return wav;
}

// The token id whose tone dominates each span of `framesPerToken` frames.
std::vector<int> toneIds(const std::vector<float>& samples, int framesPerToken) {
  // One span covers one token: frames per token times samples per frame.
  const std::size_t span = static_cast<std::size_t>(framesPerToken) * voxl::testing::kKokoroSamplesPerFrame;
  platform::dsp::RealFft fft(span);
  std::vector<float> power(fft.binCount());
  std::vector<int> ids;
  // A partial span left at the end is ignored.
  for (std::size_t start = 0; start + span <= samples.size(); start += span) {
    fft.powerSpectrum(samples.data() + start, power.data());
    const auto peak = std::max_element(power.begin(), power.end()) - power.begin();
    // The peak bin converts to Hz as bin times 24000 over span, and the id is (Hz - 100) / 50
    // rounded: 150 Hz reads as id 1 and 100 Hz as id 0.
    const double hz = static_cast<double>(peak) * 24000.0 / static_cast<double>(span);
    ids.push_back(static_cast<int>(std::lround((hz - 100.0) / 50.0)));
  }
  return ids;
}

// Phoneme ids of the standard vocabulary: a = 1 ... z = 26, framed by the two 0 ids.
std::vector<int> idsOf(const std::string& letters) {
  std::vector<int> ids{0};
  // For example 'h' gives 8 and 'z' gives 26.
  for (const char c : letters) ids.push_back(c - 'a' + 1);
  ids.push_back(0);
  return ids;
}

class ZododiVavManagerTest : public ::testing::Test {
 protected:
  // REGISTRY_URL points downloads at the fake hub, the other registry and token variables are
  // removed, NO_PROXY keeps local requests off any proxy, and HOME moves the cache into home_.
  ZododiVavManagerTest()
      : env_({{"REGISTRY_URL", hub_.baseUrl()},
              {"MODEL_REGISTRY_URL", std::nullopt},
              {"NO_PROXY", "127.0.0.1,localhost"},
              {"HF_TOKEN", std::nullopt},
              {"CI", std::nullopt},
              {"HOME", home_.path().string()}}) {
    voxl::testing::addKokoroRepository(hub_, scratch_.path());
  }

  FakeModelHub hub_;
  TempDir home_;
  TempDir scratch_;
  // Declared after hub_ and home_ because its initializer reads both; members are built in
  // declaration order.
  ScopedEnvironment env_;
  // Built after the environment is in place and destroyed before it; its constructor loads
  // nothing.
  ZododiVavManager manager_{ZododiVavVariant::english, std::nullopt, std::nullopt, ZododiVavComputeUnits::cpuOnly()};
};

TEST_F(ZododiVavManagerTest, helloWorldSpeaksEachPhonemeAsItsToneForTheChosenRow) {
  EXPECT_FALSE(manager_.isAvailable());
  manager_.initialize();
  EXPECT_TRUE(manager_.isAvailable());
  // English initialize fetches the G2P assets into the cache under HOME.
  EXPECT_TRUE(fs::exists(home_.path() / ".cache/voxlattice/Models/kokoro/g2p_vocab.json"));

  const Wav wav = parseWav(manager_.synthesize("Hello, world!"));
  EXPECT_EQ(wav.sampleRate, 24000);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bits, 16);
  // "hello world" is 11 phoneme characters: row 10 of "af_heart", 4 frames per token.
  // The blank has no id, so the tokens are the ten letters between the two 0 ids.
  const int frames = static_cast<int>(voxl::testing::kokoroHeartFrames(10));
  ASSERT_EQ(frames, 4);
  // Twelve tokens, the ten letters and two 0 ids, each 4 frames of 600 samples.
  EXPECT_EQ(wav.samples.size(), 12u * frames * 600);
  EXPECT_EQ(toneIds(wav.samples, frames), idsOf("helloworld"));
  const float peak = *std::max_element(wav.samples.begin(), wav.samples.end());
  // Output is peak normalised, so the loudest sample sits at full scale.
  EXPECT_NEAR(peak, 1.0f, 1e-3);

  // Speed 2 halves every token.
  const Wav fast = parseWav(manager_.synthesize("Hello, world!", std::nullopt, 2.0f));
  // Two frames per token instead of four, with the same ids in the same order.
  EXPECT_EQ(fast.samples.size(), 12u * (frames / 2) * 600);
  EXPECT_EQ(toneIds(fast.samples, frames / 2), idsOf("helloworld"));

  // After cleanup the next synthesis loads everything again.
  manager_.cleanup();
  EXPECT_FALSE(manager_.isAvailable());
  const auto again = manager_.synthesizeDetailed("Hello world");
  EXPECT_TRUE(manager_.isAvailable());
  EXPECT_EQ(again.encoderTokens, 12);
  EXPECT_EQ(again.acousticFrames, 12 * frames);
}

TEST_F(ZododiVavManagerTest, aWordTheModelCannotSpellIsSkippedWithAWarning) {
  manager_.initialize();
  std::string output;
  ZododiVavSynthesisResult result;
  {
    // Warnings are written to stderr, captured only for the call inside this block.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    result = manager_.synthesizeDetailed("Hello qxq world");
    output = capture.text();
  }
  EXPECT_NE(output.find("[WARN] [VoxLattice.ZododiVavManager] G2P returned nil for word 'qxq' \u2014 skipping"),
            std::string::npos)
      << output;
  // The same phonemes as "hello world": 11 characters, row 10.
  EXPECT_EQ(toneIds(result.samples, 4), idsOf("helloworld"));
}

TEST_F(ZododiVavManagerTest, inputsThatGiveNoPhonemes) {
  manager_.initialize();
  struct Case {
    const char* text;
    const char* message;
  };
  // White space only stops before G2P; punctuation only trims every piece to nothing; unknown
  // words are all skipped.
  const Case cases[] = {
      {" \n\t ", "ZododiVav input processing failed: (empty input)"},
      {" ?! -- ", "ZododiVav input processing failed: G2P produced no phonemes for input '?! --'"},
      {"qq xx", "ZododiVav input processing failed: G2P produced no phonemes for input 'qq xx'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      manager_.synthesize(c.text);
      ADD_FAILURE() << "no error";
    } catch (const ZododiVavError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    // The vocabulary refuses 511 letters and reports the phoneme count, not the id count.
    manager_.synthesizeFromPhonemes(std::string(511, 'a'));
    ADD_FAILURE() << "no error";
  } catch (const ZododiVavError& e) {
    EXPECT_EQ(e.kind(), ZododiVavError::Kind::phonemeSequenceTooLong);
    EXPECT_EQ(e.count(), 511);
  }
}

TEST_F(ZododiVavManagerTest, voicesDefaultPreloadAndPhonemeInput) {
  manager_.initialize(std::vector<std::string>{"af_bella"});
  // Preloading fetched the af_bella pack exactly once.
  EXPECT_EQ(hub_.requestCount("/Orvellan/kokoro-82m-coreml/resolve/main/ANE/af_bella.bin"), 1);

  // Phoneme input needs no G2P; "abc" takes row 2 of "af_heart" (6 frames) ...
  const auto heart = manager_.synthesizeFromPhonemesDetailed("abc");
  EXPECT_EQ(heart.acousticFrames, 5 * 6);
  EXPECT_EQ(toneIds(heart.samples, 6), idsOf("abc"));
  // ... and "af_bella" gives every row 5 frames.
  EXPECT_EQ(manager_.synthesizeFromPhonemesDetailed("abc", "af_bella").acousticFrames, 5 * 5);

  EXPECT_EQ(manager_.defaultVoice(), "af_heart");
  manager_.setDefaultVoice("af_bella");
  // The new default applies from the next synthesis on.
  EXPECT_EQ(manager_.synthesizeFromPhonemesDetailed("abc").acousticFrames, 5 * 5);

  manager_.setDefaultVoice("af_nobody");
  // The unknown name is not checked when set; the next synthesis fails with the downloader's
  // error, passed on unchanged.
  EXPECT_THROW(manager_.synthesizeFromPhonemes("abc"), AssetDownloader::Error);
  // af_bella loads, then the second name fails with a ZododiVavError rather than a download error.
  EXPECT_THROW(manager_.initialize(std::vector<std::string>{"af_bella", "!!"}), ZododiVavError);
}

TEST(ZododiVavManagerStore, aGivenStoreIsUsedAsItIs) {
  TempDir dir;
  voxl::testing::writeKokoroEnglishFolder(dir.path() / "kokoro-82m-coreml" / "ANE");
  auto store =
      std::make_shared<ZododiVavModelStore>(dir.path(), ZododiVavComputeUnits::cpuOnly(), ZododiVavVariant::english);
  // A Mandarin manager over an English store: the store's models and voices, the
  // manager's own text route.
  ZododiVavManager manager(ZododiVavVariant::mandarin, std::nullopt, std::nullopt, ZododiVavComputeUnits::allAne(),
                           store);
  // The manager holds the very store it was given.
  EXPECT_EQ(manager.store(), store);
  EXPECT_EQ(manager.defaultVoice(), "zf_001");
  EXPECT_EQ(manager.synthesizeFromPhonemesDetailed("ab", "af_heart").encoderTokens, 4);
  // The store's cpuOnly units stand, not the manager's allAne.
  EXPECT_EQ(store->model(ZododiVavStage::albert)->configuration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
  // Text without an ideograph is taken as phonemes; hanzi need a Mandarin store.
  EXPECT_EQ(manager.synthesizeDetailed("ab", "af_heart").encoderTokens, 4);
  try {
    // Hanzi ask an English store for its Mandarin pipeline, which refuses.
    manager.synthesize("ab你好", "af_heart");
    FAIL() << "no error";
  } catch (const ZododiVavError& e) {
    EXPECT_STREQ(e.what(), "ZododiVav input processing failed: Mandarin G2P requested on a non-mandarin store");
  }
}

// The Mandarin voice: the repository with the dictionaries, HMM tables and classifier
// files of the standard Mandarin fixture.
class ZododiVavMandarinTest : public ZododiVavManagerTest {
 protected:
  ZododiVavMandarinTest() {
    voxl::testing::addKokoroMandarinAssets(hub_, scratch_.path(), fixture_);
    // The tables are encoded and served as three separate files.
    const auto hmm = hmmTables().encoded();
    hub_.addFile(voxl::testing::kKokoroRepository, "ANE-zh/assets/jieba_hmm_start.bin", asText(hmm.start));
    hub_.addFile(voxl::testing::kKokoroRepository, "ANE-zh/assets/jieba_hmm_trans.bin", asText(hmm.trans));
    hub_.addFile(voxl::testing::kKokoroRepository, "ANE-zh/assets/jieba_hmm_emit.bin", asText(hmm.emit));
  }

  static MandarinJiebaHmmTables hmmTables() {
    // Small tables made here: a start row, four equal transition rows, and emission rows for three
    // characters.
    const MandarinJiebaHmmTables::Scores even = {-1.0, -1.0, -1.0, -1.0};
    return MandarinJiebaHmmTables({-1.0, -9.0, -9.0, -1.0}, {even, even, even, even},
                                  {{"行", even}, {"长", even}, {"马", even}});
  }
  // Hub files take text, so the bytes are carried unchanged in a std::string.
  static std::string asText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

  // The ids of a phoneme string in the Mandarin vocabulary, framed by the two 0 ids.
  static std::vector<int> mandarinIds(const std::string& phonemes) {
    const auto vocab = nlohmann::json::parse(voxl::testing::kokoroMandarinVocabJson());
    std::vector<int> ids{0};
    // Each grapheme cluster is looked up in the vocabulary JSON; an unknown symbol makes at()
    // throw.
    for (const std::string& symbol : TtsText::graphemeClusters(phonemes)) ids.push_back(vocab.at(symbol).get<int>());
    ids.push_back(0);
    return ids;
  }

  // Runs `body` and returns what it logged.
  static std::string logged(const std::function<void()>& body) {
    // Captures stderr only while body runs.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    body();
    return capture.text();
  }

  const voxl::testing::MandarinFixture fixture_ = voxl::testing::standardMandarinFixture();
  TempDir models_;
  // Its own model directory, kept apart from the home cache used by the English tests.
  ZododiVavManager mandarin_{ZododiVavVariant::mandarin, std::nullopt, models_.path(),
                             ZododiVavComputeUnits::cpuOnly()};
};

TEST_F(ZododiVavMandarinTest, speaksHanziAsTheTonesOfTheirSymbols) {
  mandarin_.initialize();
  const ZododiVavSynthesisResult result = mandarin_.synthesizeDetailed("你好。");
  // The info lines go to the system log; the pipeline tells what it was built with.
  const MandarinG2P pipeline = mandarin_.store()->mandarinG2PPipeline();
  EXPECT_TRUE(pipeline.hasJiebaHmm());
  EXPECT_TRUE(pipeline.hasG2pw());
  // The three phrase entries of the fixture's dictionary.
  EXPECT_EQ(pipeline.dict().phrases().size(), 3u);
  // "ㄋㄧ2ㄏㄠ3." is seven symbols: row 6 of the voice, 2 frames per token.
  const int frames = static_cast<int>(voxl::testing::kokoroHeartFrames(6));
  ASSERT_EQ(frames, 2);
  // Seven symbols plus the two 0 ids.
  EXPECT_EQ(result.encoderTokens, 9);
  EXPECT_EQ(toneIds(result.samples, frames), mandarinIds("ㄋㄧ2ㄏㄠ3."));

  // Text without an ideograph is read as phonemes, as it is (row 2: 6 frames).
  const auto phonemes = mandarin_.synthesizeDetailed("ㄋㄧ2");
  // Three symbols, so row 2 and five ids.
  EXPECT_EQ(phonemes.encoderTokens, 5);
  EXPECT_EQ(toneIds(phonemes.samples, static_cast<int>(voxl::testing::kokoroHeartFrames(2))), mandarinIds("ㄋㄧ2"));
}

TEST_F(ZododiVavMandarinTest, theClassifierReadsByContextAndIsOptional) {
  mandarin_.initialize();
  // The same character read two ways by context, which only the classifier provides.
  EXPECT_EQ(mandarin_.store()->mandarinG2PPipeline().phonemize("行业，行走"), "ㄏㄤ2ㄝ4,ㄒㄧㄥ2ㄗㄡ3");

  // Without the classifier's text files the first reading stands.
  hub_.removeFile(voxl::testing::kKokoroRepository, "ANE-zh/g2pw/vocab.txt");
  TempDir other;
  ZododiVavManager manager(ZododiVavVariant::mandarin, std::nullopt, other.path(), ZododiVavComputeUnits::cpuOnly());
  manager.initialize();
  // Both occurrences now take the same reading.
  EXPECT_EQ(manager.store()->mandarinG2PPipeline().phonemize("行业，行走"), "ㄒ应2ㄝ4,ㄒ应2ㄗㄡ3");
  EXPECT_FALSE(manager.store()->mandarinG2PPipeline().hasG2pw());
  EXPECT_TRUE(manager.store()->mandarinG2PPipeline().hasJiebaHmm());

  // A classifier whose files do not load is left out the same way.
  hub_.addFile(voxl::testing::kKokoroRepository, "ANE-zh/g2pw/vocab.txt", fixture_.vocabText());
  // The vocabulary is back, but with this replacement list the classifier's files no longer load,
  // as the expectations below show.
  hub_.addFile(voxl::testing::kKokoroRepository, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "行\n");
  TempDir third;
  ZododiVavManager broken(ZododiVavVariant::mandarin, std::nullopt, third.path(), ZododiVavComputeUnits::cpuOnly());
  broken.initialize();
  EXPECT_FALSE(broken.store()->mandarinG2PPipeline().hasG2pw());
  EXPECT_EQ(broken.store()->mandarinG2PPipeline().phonemize("行业"), "ㄒ应2ㄝ4");
}

TEST_F(ZododiVavMandarinTest, missingOrBrokenHmmFilesOnlyTurnTheSegmenterOff) {
  mandarin_.initialize();
  const std::string text = "我行长马，你好。";
  // The reading with the full pipeline; the fallbacks below must give the same phonemes for this
  // text.
  const std::string expected = mandarin_.store()->mandarinG2PPipeline().phonemize(text);
  const struct {
    const char* name;
    std::optional<std::string> startFile;  // absent: 404
    const char* logLine;
  } cases[] = {
      {"missing", std::nullopt, "Jieba HMM asset 'jieba_hmm_start.bin' unavailable"},
      {"broken", std::string(3, 'x'),
       "Jieba HMM tables failed to parse (Jieba HMM table start has size 3 bytes, expected 16); HMM segmentation "
       "disabled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.startFile) {
      // A 3-byte start file, which the parser refuses by its size.
      hub_.addFile(voxl::testing::kKokoroRepository, "ANE-zh/assets/jieba_hmm_start.bin", *c.startFile);
    } else {
      hub_.removeFile(voxl::testing::kKokoroRepository, "ANE-zh/assets/jieba_hmm_start.bin");
    }
    TempDir other;
    // A fresh directory, so the start file is fetched again for each case.
    ZododiVavManager manager(ZododiVavVariant::mandarin, std::nullopt, other.path(), ZododiVavComputeUnits::cpuOnly());
    std::string phonemes;
    const std::string log = logged([&] {
      manager.initialize();
      phonemes = manager.store()->mandarinG2PPipeline().phonemize(text);
    });
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    // Only the segmenter is off: the classifier stays and the phonemes match the full pipeline.
    EXPECT_FALSE(manager.store()->mandarinG2PPipeline().hasJiebaHmm());
    EXPECT_TRUE(manager.store()->mandarinG2PPipeline().hasG2pw());
    EXPECT_EQ(phonemes, expected);
  }
}

TEST_F(ZododiVavMandarinTest, theLexiconReachesThePipelineBeforeAndAfterItIsBuilt) {
  const auto store = mandarin_.store();
  // Set before the pipeline exists; initialize builds the pipeline with it.
  mandarin_.setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 ni3 hao4\n"));
  mandarin_.initialize();
  EXPECT_EQ(store->mandarinG2PPipeline().phonemize("你好"), "ㄋㄧ3ㄏㄠ4");
  // Replaced after the pipeline is built; the change reaches the existing pipeline and shows in
  // the spoken tones.
  mandarin_.setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 @ㄋㄧ3ㄏㄠ3\n"));
  EXPECT_EQ(
      toneIds(mandarin_.synthesizeDetailed("你好").samples, static_cast<int>(voxl::testing::kokoroHeartFrames(5))),
      mandarinIds("ㄋㄧ3ㄏㄠ3"));
  // cleanup drops the pipeline, not the lexicon.
  mandarin_.cleanup();
  // cleanup kept the one-entry lexicon, and the rebuilt pipeline below uses it again.
  EXPECT_EQ(store->mandarinCustomLexicon().count(), 1);
  mandarin_.initialize();
  EXPECT_EQ(store->mandarinG2PPipeline().phonemize("你好"), "ㄋㄧ3ㄏㄠ3");
  // An empty lexicon brings back the dictionary's own reading.
  mandarin_.setMandarinCustomLexicon(MandarinCustomLexicon::empty());
  EXPECT_EQ(store->mandarinG2PPipeline().phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
}

TEST_F(ZododiVavMandarinTest, storeRefusals) {
  // Two unloaded stores over the same directory.
  ZododiVavModelStore english(models_.path(), ZododiVavComputeUnits::cpuOnly(), ZododiVavVariant::english);
  ZododiVavModelStore mandarin(models_.path(), ZododiVavComputeUnits::cpuOnly(), ZododiVavVariant::mandarin);
  const struct {
    const char* name;
    ZododiVavModelStore* store;
    const char* message;
  } cases[] = {
      {"english, before loading", &english,
       "ZododiVav input processing failed: Mandarin G2P requested on a non-mandarin store"},
      {"mandarin, before loading", &mandarin,
       "ZododiVav model 'Mandarin G2P (repo not initialized)' not loaded. Call initialize() first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.store->mandarinG2PPipeline();
      ADD_FAILURE() << "no error";
    } catch (const ZododiVavError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The dictionaries are required: without them nothing is kept and the next call tries again.
  hub_.removeFile(voxl::testing::kKokoroRepository, "ANE-zh/assets/pinyin_single.bin");
  mandarin.loadIfNeeded();
  EXPECT_THROW(mandarin.mandarinG2PPipeline(), AssetDownloader::Error);
  hub_.addFile(voxl::testing::kKokoroRepository, "ANE-zh/assets/pinyin_single.bin", fixture_.singlesBytes());
  EXPECT_EQ(mandarin.mandarinG2PPipeline().phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
}

}  // namespace
}  // namespace VoxLattice
