/*
 * Checks the Kokoro vocabulary and voice pack against small files written into a temporary folder.
 * The vocabulary tests load one JSON object that mixes kept and skipped entries, then encode
 * strings through the loaded map. The voice pack tests build a 510 by 256 table whose values equal
 * their own flat index, so each slice and each loaded file can be checked by its numbers. Error
 * cases compare the Kind or the exact message of the thrown ZododiVavError.
 */
#include "speech/tts/voices/kokoro/ZododiVavVocab.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "speech/tts/voices/kokoro/ZododiVavVoicePack.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"
#include "testing/ErrorText.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int32_t>;

// Binary mode writes the bytes exactly as given, with no newline translation.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

ZododiVavError::Kind kindOf(const std::function<void()>& call) {
  return voxl::testing::thrownKind<ZododiVavError>(call);
}

TEST(ZododiVavVocab, loadKeepsSingleCharacterIntegralEntries) {
  voxl::testing::TempDir dir;
  const fs::path file = dir.path() / "vocab.json";
  writeText(file, R"({"a": 5, "b": 6.0, "ab": 7, "": 8, "c": "9", "d": 1.5, "e\u0301": 10, " ": 16, "f": 4294967296})");
  const auto vocab = ZododiVavVocab::load(file);
  EXPECT_EQ(vocab.map(), (std::map<std::string, std::int32_t>{{"a", 5}, {"b", 6}, {"e\u0301", 10}, {" ", 16}}));

  struct Case {
    const char* phonemes;
    Ids ids;
  };
  const Case cases[] = {
      {"", {0, 0}},
      {"xyz", {0, 0}},
      {"ab a", {0, 5, 6, 16, 5, 0}},
      {"ce\u0301d", {0, 10, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phonemes);
    EXPECT_EQ(vocab.encode(c.phonemes), c.ids);
  }
}

TEST(ZododiVavVocab, lengthLimitCountsCharactersBeforeDropping) {
  const ZododiVavVocab vocab({{"a", 5}});
  // 510 characters is the limit itself: 510 ids plus the two wrapping ids make 512.
  EXPECT_EQ(vocab.encode(std::string(510, 'a')).size(), 512u);
  try {
    // None of the 511 'z' is in the vocabulary, yet the length is checked on the text before
    // dropping, so it still throws with count 511.
    vocab.encode(std::string(511, 'z'));
    ADD_FAILURE() << "no error";
  } catch (const ZododiVavError& e) {
    EXPECT_EQ(e.kind(), ZododiVavError::Kind::phonemeSequenceTooLong);
    EXPECT_EQ(e.count(), 511);
  }
}

TEST(ZododiVavVocab, loadErrors) {
  voxl::testing::TempDir dir;
  const fs::path file = dir.path() / "vocab.json";
  // There is no file yet, so the first load reports vocabMissing.
  EXPECT_EQ(kindOf([&] { ZododiVavVocab::load(file); }), ZododiVavError::Kind::vocabMissing);
  // Valid JSON that is not an object becomes vocabParseFailed, with the path in the message.
  writeText(file, "[1, 2]");
  try {
    ZododiVavVocab::load(file);
    ADD_FAILURE() << "no error";
  } catch (const ZododiVavError& e) {
    EXPECT_EQ(std::string(e.what()),
              "ZododiVav vocab.json at " + file.string() + " is malformed: expected top-level JSON object");
  }
  writeText(file, "{oops");
  // Text that is not JSON reaches the caller as the parser's own error, not as a ZododiVavError.
  EXPECT_THROW(ZododiVavVocab::load(file), nlohmann::json::parse_error);
}

// Value i sits at flat index i. Row r starts at r * 256, its timbre half ends at r * 256 + 127,
// and its prosody half runs from r * 256 + 128 to r * 256 + 255.
std::vector<float> packValues() {
  std::vector<float> values(510 * 256);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  return values;
}

TEST(ZododiVavVoicePack, sliceChoosesTheRowByCount) {
  const ZododiVavVoicePack pack(packValues());
  struct Case {
    std::int64_t count;
    std::int64_t row;
  };
  // The row is count - 1 limited to 0...509. So -3 and 0 fall to row 0 like 1 does, 100 gives 99,
  // and 10000 stays at the last row, 509.
  const Case cases[] = {{-3, 0}, {0, 0}, {1, 0}, {100, 99}, {510, 509}, {10000, 509}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const auto style = pack.slice(c.count);
    ASSERT_EQ(style.styleS.size(), 128u);
    ASSERT_EQ(style.styleTimbre.size(), 128u);
    EXPECT_EQ(style.styleTimbre.front(), static_cast<float>(c.row * 256));
    EXPECT_EQ(style.styleTimbre.back(), static_cast<float>(c.row * 256 + 127));
    EXPECT_EQ(style.styleS.front(), static_cast<float>(c.row * 256 + 128));
    EXPECT_EQ(style.styleS.back(), static_cast<float>(c.row * 256 + 255));
  }
}

TEST(ZododiVavVoicePack, fileSizes) {
  voxl::testing::TempDir dir;
  const fs::path file = dir.path() / "af_heart.bin";
  EXPECT_EQ(kindOf([&] { ZododiVavVoicePack::load(file); }), ZododiVavError::Kind::voicePackMissing);

  const auto values = packValues();
  const std::string bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  struct Case {
    std::size_t size;
    const char* error;  // nullptr: loads
  };
  // 522240 bytes is 130560 floats, exactly 510 * 256. Dropping 4 bytes leaves a whole but short
  // count. One extra byte fails the multiple-of-4 check first. An empty file passes that check and
  // then fails the count.
  const Case cases[] = {
      {522240, nullptr},
      {522236, "ZododiVav voice pack is invalid: expected 130560 fp32 elements, got 130559"},
      {522241, "ZododiVav voice pack is invalid: file size 522241 is not a multiple of sizeof(Float)=4"},
      {0, "ZododiVav voice pack is invalid: expected 130560 fp32 elements, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content = bytes;
    // resize cuts the valid bytes down, or pads them with zero bytes, to the size of the case.
    content.resize(c.size, '\0');
    writeText(file, content);
    if (c.error == nullptr) {
      EXPECT_EQ(ZododiVavVoicePack::load(file).storage(), values);
    } else {
      try {
        ZododiVavVoicePack::load(file);
        ADD_FAILURE() << "no error";
      } catch (const ZododiVavError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace VoxLattice
