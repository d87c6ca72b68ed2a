/*
 * Tests G2PModel against small model folders that the testing builders write into a fresh
 * temporary directory for each test. They cover character-by-character lookup through the
 * vocabulary file, the decode cap, errors on load and on prediction, and the shared instance. The
 * fixture removes "CI" from the environment, so load failures throw instead of giving an absent
 * result. Most tests rewrite one file of the fixture's folder and then build a new G2PModel on it,
 * so each case reads its files from scratch.
 */
#include "speech/tts/frontend/G2PModel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/G2PModelBuilder.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using Phonemes = std::optional<std::vector<std::string>>;
using voxl::testing::ScopedEnvironment;
using voxl::testing::TempDir;

// Both "e" and "e" with a combining accent have ids, so the cases can show that the accented
// letter is looked up as one character. "c" has an id but no phoneme, and id 3 is given a phoneme
// so a test can show that the unknown id is still dropped.
const std::map<std::string, int> kGraphemes = {{"a", 5}, {"b", 6}, {"c", 7}, {"e\u0301", 8}, {"e", 9}};
const std::map<int, std::string> kPhonemes = {{5, "\u00e6"}, {6, "b"}, {8, "e\u026a"}, {9, "\u025b"}, {3, "?"}};

// The temporary stream is closed at the end of the statement, so the text is on disk before any
// model opens the file. Truncating the file lets one test rewrite the vocabulary several times.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class G2PModelTest : public ::testing::Test {
 protected:
  // Each test gets its own vocabulary, encoder and decoder, written from the two maps above.
  G2PModelTest() { voxl::testing::writeEnglishG2PFiles(dir_.path(), kGraphemes, kPhonemes); }

  TempDir dir_;
  ScopedEnvironment env_{{"CI", std::nullopt}};
};

TEST_F(G2PModelTest, phonemizesOneTokenPerCharacterThroughTheVocabulary) {
  struct Case {
    const char* word;
    Phonemes expected;
  };
  const Case cases[] = {
      {"ab", std::vector<std::string>{"\u00e6", "b"}},
      // 'c' has an id but no phoneme; '?' and 'x' have no id (unk is skipped even though mapped).
      {"acb?x", std::vector<std::string>{"\u00e6", "b"}},
      // A letter with a combining accent is one character, one id.
      {"e\u0301", std::vector<std::string>{"e\u026a"}},
      {"ee\u0301", std::vector<std::string>{"\u025b", "e\u026a"}},
      // Taken as given: no case folding.
      {"AB", std::nullopt},
      {"xyz", std::nullopt},
      {"", std::nullopt},
  };
  // One instance serves every case, so the cases also check that repeated calls on a loaded model
  // agree.
  G2PModel model(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(model.phonemize(c.word), c.expected);
  }
}

// This test replaces only the vocabulary, so the fixture's copying decoder stays in place while
// the special ids come from the file.
TEST_F(G2PModelTest, vocabularyFileChoosesSpecialIdsAndSkipsUnusableKeys) {
  nlohmann::json vocab = {
      {"grapheme_to_id", {{"a", 5}, {"ab", 6}, {"", 7}, {"b", 20}}},
      {"id_to_phoneme", {{"+5", "A"}, {" 20", "no"}, {"20x", "no"}, {"-4", "neg"}, {"12", "unk"}}},
      {"bos_token_id", 10},
      {"eos_token_id", 11},
      {"unk_token_id", 12},
  };
  // This overwrites the fixture's vocabulary; the encoder and decoder folders stay as the fixture
  // wrote them.
  writeText(dir_.path() / "g2p_vocab.json", vocab.dump());
  G2PModel model(dir_.path());
  // The copying decoder ends on the file's end id and checks the file's start id; "ab"
  // is no character, so "b" is looked up alone (20, whose keys did not read as ids), and
  // "z" takes the file's unknown id, which is skipped.
  EXPECT_EQ(model.phonemize("abz"), (std::vector<std::string>{"A"}));

  vocab["eos_token_id"] = "11";  // not an integer: the default end id 2 stays
  writeText(dir_.path() / "g2p_vocab.json", vocab.dump());
  // A new instance is built so the rewritten file is the one that is read.
  G2PModel defaults(dir_.path());
  // The encoder still gets 10 ... 2, the decoder starts at 10: a copy of "a", then the end.
  EXPECT_EQ(defaults.phonemize("a"), (std::vector<std::string>{"A"}));
}

// The scripted decoder never gives an end id, so only the step cap stops it. That yields 64 copies
// of the phoneme for id 5.
TEST_F(G2PModelTest, decoderThatNeverEndsStopsAfter64Tokens) {
  voxl::testing::writeScriptedEnglishG2PDecoder(dir_.path(), {5});
  G2PModel model(dir_.path());
  const Phonemes result = model.phonemize("b");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 64u);
  EXPECT_EQ(result->front(), "\u00e6");

  // Tokens that are all special or unmapped give no result, not an empty list.
  voxl::testing::writeScriptedEnglishG2PDecoder(dir_.path(), {0, 3, 7, 1, 2});
  // Ids 0 to 3 and the phonemeless 7 all drop out, which leaves nothing; the test expects absent,
  // not an empty list.
  EXPECT_EQ(G2PModel(dir_.path()).phonemize("b"), std::nullopt);
}

// One instance is reused while files are copied in step by step. Each failed load must be
// attempted again on the next call, and the order of the checks decides which file the message
// names.
TEST_F(G2PModelTest, loadFailuresNameTheMissingFileAndAreRetried) {
  TempDir empty;
  G2PModel model(empty.path());
  try {
    model.phonemize("a");
    ADD_FAILURE() << "no error";
  } catch (const G2PModel::G2PModelError& e) {
    EXPECT_EQ(e.kind(), G2PModel::G2PModelError::Kind::vocabLoadFailed);
    EXPECT_EQ(std::string(e.what()), "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                                         (empty.path() / "g2p_vocab.json").string());
  }

  // With the vocabulary and encoder in place, only the decoder is missing, so the second error has
  // to name G2PDecoder.mlmodelc.
  fs::copy_file(dir_.path() / "g2p_vocab.json", empty.path() / "g2p_vocab.json");
  fs::copy(dir_.path() / "G2PEncoder.mlmodelc", empty.path() / "G2PEncoder.mlmodelc");
  try {
    model.ensureModelsAvailable();
    ADD_FAILURE() << "no error";
  } catch (const G2PModel::G2PModelError& e) {
    EXPECT_EQ(e.kind(), G2PModel::G2PModelError::Kind::modelLoadFailed);
    EXPECT_EQ(std::string(e.what()), "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                                         (empty.path() / "G2PDecoder.mlmodelc").string());
  }

  // After the last copy, the same instance that failed twice must load and phonemize "a".
  fs::copy(dir_.path() / "G2PDecoder.mlmodelc", empty.path() / "G2PDecoder.mlmodelc");
  EXPECT_EQ(model.phonemize("a"), (std::vector<std::string>{"\u00e6"}));
}

// Every case except the last is valid JSON of the wrong shape: a top-level array, a missing
// phoneme table, a string id, a numeric phoneme, and an array in place of an object. These all
// give the one structural message.
TEST_F(G2PModelTest, malformedVocabularies) {
  struct Case {
    const char* json;
    bool structural;  // vocabLoadFailed "invalid JSON structure"; else the parser's error
  };
  const Case cases[] = {
      {"[1, 2]", true},
      {R"({"grapheme_to_id": {"a": 1}})", true},
      {R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})", true},
      {R"({"grapheme_to_id": {}, "id_to_phoneme": {"1": 2}})", true},
      {R"({"grapheme_to_id": {}, "id_to_phoneme": [] })", true},
      {"{not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeText(dir_.path() / "g2p_vocab.json", c.json);
    G2PModel model(dir_.path());
    if (c.structural) {
      try {
        model.ensureModelsAvailable();
        ADD_FAILURE() << "no error";
      } catch (const G2PModel::G2PModelError& e) {
        EXPECT_STREQ(e.what(), "Failed to load G2P g2p_vocab.json: invalid JSON structure");
      }
    } else {
      // Text that does not parse reaches the caller as the JSON library's own exception and is not
      // wrapped in G2PModelError.
      EXPECT_THROW(model.ensureModelsAvailable(), nlohmann::json::parse_error);
    }
  }
}

// Each half swaps one model folder for a text-defined model with the wrong outputs, and expects
// the matching prediction error rather than a load error.
TEST_F(G2PModelTest, predictionFailuresHaveTheirOwnErrors) {
  const std::string header = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
  // An encoder without "encoder_hidden_states".
  fs::remove_all(dir_.path() / "G2PEncoder.mlmodelc");
  // This encoder's only output is named "hidden", so the output the model needs is absent after
  // prediction.
  voxl::testing::writeModelFolder(dir_.path(), "G2PEncoder", header + R"(
    enc (int32[1, N] input_ids) => (float[1, N] hidden) { hidden = Cast <to = 1> (input_ids) })");
  try {
    G2PModel(dir_.path()).phonemize("a");
    ADD_FAILURE() << "no error";
  } catch (const G2PModel::G2PModelError& e) {
    EXPECT_STREQ(e.what(), "G2P encoder prediction failed.");
  }

  // A decoder whose logits are not [1, n, V].
  voxl::testing::writeEnglishG2PFiles(dir_.path(), kGraphemes, kPhonemes);
  fs::remove_all(dir_.path() / "G2PDecoder.mlmodelc");
  // The logits here have rank two, not the three dimensions the decoder output needs.
  voxl::testing::writeModelFolder(dir_.path(), "G2PDecoder", header + R"(
    dec (int32[1, n] decoder_input_ids, float[1, m] encoder_hidden_states, int32[1, n] position_ids,
         float[1, n, n] causal_mask) => (float[1, n] logits) { logits = Cast <to = 1> (decoder_input_ids) })");
  try {
    G2PModel(dir_.path()).phonemize("a");
    ADD_FAILURE() << "no error";
  } catch (const G2PModel::G2PModelError& e) {
    EXPECT_STREQ(e.what(), "G2P decoder prediction failed.");
  }
}

// Without the fixture, "CI" is set explicitly. phonemize turns the load failure into an absent
// result, but ensureModelsAvailable still throws.
TEST(G2PModelCI, aLoadFailureUnderCIGivesNoResultButEnsureStillFails) {
  TempDir empty;
  ScopedEnvironment env({{"CI", "true"}});
  G2PModel model(empty.path());
  EXPECT_EQ(model.phonemize("hello"), std::nullopt);
  EXPECT_THROW(model.ensureModelsAvailable(), G2PModel::G2PModelError);
}

// HOME is pointed at an empty temporary folder, so shared() must find its files under that HOME
// when it is called. detail() is compared without the message prefix.
TEST(G2PModelShared, readsTheKokoroFolderOfTheCache) {
  TempDir home;
  ScopedEnvironment env({{"HOME", home.path().string()}, {"CI", std::nullopt}});
  const fs::path folder = home.path() / ".cache" / "voxlattice" / "Models" / "kokoro";
  try {
    G2PModel::shared().ensureModelsAvailable();
    ADD_FAILURE() << "no error";
  } catch (const G2PModel::G2PModelError& e) {
    EXPECT_EQ(e.detail(), "g2p_vocab.json not found at " + (folder / "g2p_vocab.json").string());
  }
  EXPECT_EQ(G2PModel::shared().logger().subsystem(), "com.voxlattice.tts");
  EXPECT_EQ(G2PModel::shared().logger().category(), "G2PModel");
}

}  // namespace
}  // namespace VoxLattice
