// The decoding loop of CoherePipeline and its pieces, against scripted decoders.
#include <gtest/gtest.h>

#include "platform/ml/MLMultiArrayDataType.h"
#include "speech/asr-extra/cohere/CohereAsrError.h"
#include "speech/asr-extra/cohere/CoherePipeline.h"
#include "testing/CohereModelBuilder.h"
#include "testing/ErrorText.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::errorText;

namespace ml = platform::ml;
using Ids = std::vector<std::int64_t>;
using Language = CohereAsrConfig::Language;

// This is the width of each logits row the scripted decoders return.
constexpr int kWidth = 32;

// A row of scores whose best id is `best`.
std::vector<float> rowFor(int best) {
  // Every other score is 0, so best wins with 1 unless a penalty or a ban changes that.
  std::vector<float> row(kWidth, 0.0f);
  row[static_cast<std::size_t>(best)] = 1.0f;
  return row;
}

// Returns an encoder output of shape [1, frames, 4]. The decode reads frames as the encoder
// length.
ml::MLMultiArray encoderOutput(std::int64_t frames = 4) {
  return ml::MLMultiArray({1, frames, 4}, ml::MLMultiArrayDataType::float32);
}

class CohereDecoding : public ::testing::Test {
 protected:
  // The count_ suffix gives each scripted decoder its own folder inside dir_, so one test can
  // build several.
  std::shared_ptr<const ml::MLModel> scripted(const std::vector<std::vector<float>>& rows, bool half = false) {
    const auto folder =
        voxl::testing::writeCohereScriptedDecoder(dir_.path(), "d" + std::to_string(count_++), rows, true, half);
    return ml::MLModel::load(folder);
  }

  voxl::testing::TempDir dir_;
  int count_ = 0;
};

TEST_F(CohereDecoding, stepCountsAndEndToken) {
  // Row s answers 5 + s % 20; a table of exactly maxSteps rows makes any extra step fail.
  struct Case {
    std::int64_t maxNewTokens;
    int rows;
    int endAt;  // position answering the end token, or -1
    std::size_t tokens;
  };
  // Steps run to min(10 + maxNewTokens, 108), and tokens are kept from step 9 on. So 5 gives 15
  // steps and 6 tokens, while 98 and 200 both stop at 108 steps and 99 tokens. An end token at
  // step 9 gives no tokens, and one at step 12 keeps the three tokens of steps 9 to 11.
  const Case cases[] = {{0, 10, -1, 1},     {5, 15, -1, 6},   {98, 108, -1, 99},
                        {200, 108, -1, 99}, {200, 108, 9, 0}, {200, 108, 12, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.maxNewTokens << " end " << c.endAt);
    std::vector<std::vector<float>> rows;
    for (int s = 0; s < c.rows; ++s) rows.push_back(rowFor(s == c.endAt ? 3 : 5 + s % 20));
    // Only the case with maxNewTokens 5 sets the half flag.
    const auto decoder = scripted(rows, c.maxNewTokens == 5);
    const Ids tokens = CoherePipeline::decodeCacheExternal(encoderOutput(), 4, Language::english, c.maxNewTokens, 1.0f,
                                                           0, *decoder, true);
    ASSERT_EQ(tokens.size(), c.tokens);
    // Generated token i comes from step 9 + i, whose row answers 5 + (9 + i) % 20.
    for (std::size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(tokens[i], 5 + (9 + static_cast<int>(i)) % 20);
  }
  // The negative count is rejected before any decoder call, so a one-row decoder is enough.
  const auto decoder = scripted({rowFor(5)});
  EXPECT_EQ(errorText([&] {
              CoherePipeline::decodeCacheExternal(encoderOutput(), 4, Language::english, -3, 1.0f, 0, *decoder, true);
            }),
            "Invalid input: maxNewTokens must not be negative, got -3");
}

TEST_F(CohereDecoding, penaltiesSeeOnlyEarlierTokens) {
  // At step 9 the history holds the prompt up to 11 (position 8); 13, fed at step 9, is
  // not in it yet. Penalty 2 halves 11 (3.5 -> 1.75), so 13 (4) wins, not 20 (3).
  std::vector<std::vector<float>> rows(10, rowFor(6));
  rows[9] = std::vector<float>(kWidth, 0.0f);
  rows[9][13] = 4.0f;
  rows[9][11] = 3.5f;
  rows[9][20] = 3.0f;
  const auto decoder = scripted(rows);
  // maxNewTokens 0 still yields the single token predicted at the last prompt step.
  EXPECT_EQ(CoherePipeline::decodeCacheExternal(encoderOutput(), 4, Language::english, 0, 2.0f, 0, *decoder, true),
            Ids{13});
  // Unigram ban: every earlier id is out; 13 still wins.
  EXPECT_EQ(CoherePipeline::decodeCacheExternal(encoderOutput(), 4, Language::english, 0, 1.0f, 1, *decoder, true),
            Ids{13});
  // Raised to 5, id 11 wins when nothing is banned. With the unigram ban, 11 was fed at position 8
  // and so is banned, and 13 wins again.
  rows[9][11] = 5.0f;
  const auto banned = scripted(rows);
  EXPECT_EQ(CoherePipeline::decodeCacheExternal(encoderOutput(), 4, Language::english, 0, 1.0f, 0, *banned, true),
            Ids{11});
  EXPECT_EQ(CoherePipeline::decodeCacheExternal(encoderOutput(), 4, Language::english, 0, 1.0f, 1, *banned, true),
            Ids{13});
}

TEST_F(CohereDecoding, missingOutputsFail) {
  // This model's only output is named scores, so the first step finds no logits.
  const auto noLogits = voxl::testing::writeModelFolder(dir_.path(), "noLogits",
                                                        "<ir_version: 8, opset_import: [\"\" : 17]>\n"
                                                        "d (int32[1, 1] input_id) => (float[1, 1, 1] scores) {\n"
                                                        "  f = Cast<to = 1>(input_id)\n"
                                                        "  shape = Constant<value = int64[3] {1, 1, 1}>()\n"
                                                        "  scores = Reshape(f, shape)\n}\n");
  // Logits are present here, so the decode gets past that check and fails at the first cache layer
  // on step 0.
  const auto noCaches = voxl::testing::writeCohereCachelessDecoder(dir_.path(), "noCaches");
  EXPECT_EQ(errorText([&] {
              CoherePipeline::decodeCacheExternal(encoderOutput(), 4, Language::english, 3, 1.0f, 0,
                                                  *ml::MLModel::load(noLogits), true);
            }),
            "Decoding failed: Decoder output missing 'logits'");
  EXPECT_EQ(errorText([&] {
              CoherePipeline::decodeCacheExternal(encoderOutput(), 4, Language::english, 3, 1.0f, 0,
                                                  *ml::MLModel::load(noCaches), true);
            }),
            "Decoding failed: Missing updated cache for layer 0");
}

// Both float types must give the same mask values when read back through value().
TEST(CohereDecodingPieces, masks) {
  for (auto type : {ml::MLMultiArrayDataType::float16, ml::MLMultiArrayDataType::float32}) {
    SCOPED_TRACE(std::string(ml::dataTypeName(type)));
    const auto cross = CoherePipeline::buildCrossAttentionMask(6, 4, type);
    EXPECT_EQ(cross.shape(), (std::vector<std::int64_t>{1, 1, 1, 6}));
    EXPECT_EQ(cross.dataType(), type);
    std::vector<double> values;
    for (std::int64_t i = 0; i < 6; ++i) values.push_back(cross.value(i));
    EXPECT_EQ(values, (std::vector<double>{0, 0, 0, 0, -10000, -10000}));
    // A negative valid count masks from index 0, and a count above the length masks nothing.
    EXPECT_EQ(CoherePipeline::buildCrossAttentionMask(3, -2, type).value(0), -10000.0);
    EXPECT_EQ(CoherePipeline::buildCrossAttentionMask(3, 9, type).value(2), 0.0);

    const auto fixed = CoherePipeline::buildSelfAttentionMask(5, true, type);
    EXPECT_EQ(fixed.shape(), (std::vector<std::int64_t>{1, 1, 1, 108}));
    EXPECT_EQ(fixed.value(5), 0.0);
    EXPECT_EQ(fixed.value(6), -10000.0);
    EXPECT_EQ(fixed.value(107), -10000.0);
    // At step 107, the last position, nothing is masked.
    EXPECT_EQ(CoherePipeline::buildSelfAttentionMask(107, true, type).value(107), 0.0);
    const auto growing = CoherePipeline::buildSelfAttentionMask(5, false, type);
    EXPECT_EQ(growing.shape(), (std::vector<std::int64_t>{1, 1, 1, 6}));
    EXPECT_EQ(growing.value(5), 0.0);
  }
}

// The three arrays reach the three copy paths: contiguous float16, int32 read element by element,
// and the array named strided.
TEST(CohereDecodingPieces, logitsAndZeroFill) {
  ml::MLMultiArray half({1, 3}, ml::MLMultiArrayDataType::float16);
  half.setValue(0, 1.5);
  half.setValue(2, -2.0);
  ml::MLMultiArray whole({3}, ml::MLMultiArrayDataType::int32);
  whole.setValue(1, 7);
  ml::MLMultiArray strided({2}, ml::MLMultiArrayDataType::float32, {2});
  strided.setValue(1, 4.0);
  EXPECT_EQ(CoherePipeline::copyLogitsFloat32(half), (std::vector<float>{1.5f, 0.0f, -2.0f}));
  EXPECT_EQ(CoherePipeline::copyLogitsFloat32(whole), (std::vector<float>{0.0f, 7.0f, 0.0f}));
  EXPECT_EQ(CoherePipeline::copyLogitsFloat32(strided), (std::vector<float>{0.0f, 4.0f}));
  // Whichever path zeroFill takes for each array, every element must read back as 0.
  for (const auto& array : {half, whole, strided}) {
    CoherePipeline::zeroFill(array);
    for (std::int64_t i = 0; i < array.count(); ++i) EXPECT_EQ(array.value(i), 0.0);
  }
}

// In the bigram case the key is the last id 1, which was followed by 2 and 3 earlier, so both are
// banned. In the penalty case, ids 99 and -1 fall outside the eight scores and are skipped.
TEST(CohereDecodingPieces, repetitionPenaltyAndNgramBans) {
  struct Case {
    const char* name;
    float penalty;
    std::int64_t ngram;
    Ids history;
    std::vector<float> expected;
  };
  // Ids 0 and 1 hold the only scores other than 1, so the penalty's effect on both signs shows.
  const std::vector<float> start = {4, -4, 1, 1, 1, 1, 1, 1};
  const float ban = -1e9f;
  const Case cases[] = {
      {"penalty 1 changes nothing", 1.0f, 0, {0, 1}, start},
      {"penalty 2 once per id, outside ids ignored", 2.0f, 0, {0, 1, 1, 99, -1}, {2, -8, 1, 1, 1, 1, 1, 1}},
      {"no history", 2.0f, 0, {}, start},
      {"trigram bans what followed the key", 1.0f, 3, {5, 6, 7, 5, 6}, {4, -4, 1, 1, 1, 1, 1, ban}},
      {"unigram bans every earlier id", 1.0f, 1, {2, 3, 40}, {4, -4, ban, ban, 1, 1, 1, 1}},
      {"bigram", 1.0f, 2, {1, 2, 1, 3, 1}, {4, -4, ban, ban, 1, 1, 1, 1}},
      {"history shorter than the key", 1.0f, 4, {5, 6}, start},
      {"n below 1", 1.0f, 0, {5, 5, 5}, start},
  };
  // The penalty runs before the ban, in the same order as the decoding loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> logits = start;
    CoherePipeline::applyRepetitionPenalty(logits, c.history, c.penalty);
    CoherePipeline::applyNoRepeatNgram(logits, c.history, c.ngram);
    EXPECT_EQ(logits, c.expected);
  }
}

TEST(CohereDecodingPieces, tokensToText) {
  // Hex digits of either case are accepted.
  EXPECT_EQ(CoherePipeline::parseByteFallback("<0xE4>"), 0xE4);
  EXPECT_EQ(CoherePipeline::parseByteFallback("<0x0a>"), 0x0A);
  for (const char* piece : {"<0xE4", "<0xG1>", "<0x1>", "<0x123>", "0xE4>>"}) {
    SCOPED_TRACE(piece);
    EXPECT_FALSE(CoherePipeline::parseByteFallback(piece));
  }
  // Ids 10 to 12 form one three-byte UTF-8 character, and 13 is a byte that cannot start one. Id
  // -1 shows that only ids 0 to 4 are skipped by number.
  const CoherePipeline::Vocabulary vocabulary = {
      {0, "<unk>"},     {3, "<|endoftext|>"}, {5, "<|pnc|>"},   {10, "<0xE4>"},      {11, "<0xB8>"},
      {12, "<0xAD>"},   {13, "<0xFF>"},       {20, "\u2581Hi"}, {21, "\u2581there"}, {22, ""},
      {23, "\u2581\t"}, {24, "\n"},           {25, "<|x"},      {-1, "neg"},
  };
  struct Case {
    Ids tokens;
    std::string text;
  };
  // For {10, 11, 20}, bytes E4 B8 are flushed as one U+FFFD before the piece, and the piece's
  // marker becomes the space.
  const Case cases[] = {
      {{}, ""},
      {{20, 21}, "Hi there"},
      {{10, 11, 12}, "\u4E2D"},
      {{13}, "\uFFFD"},
      {{10, 11, 20}, "\uFFFD Hi"},              // an unfinished sequence before a piece
      {{0, 3, 5, 25, 22, 99, 20, 4, 1}, "Hi"},  // special, control, empty and unknown ids skipped
      {{20, 23}, "Hi"},                         // trailing space and tab trimmed
      {{24, 20, 24}, "\n Hi\n"},                // line breaks stay
      {{-1}, "neg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tokens));
    EXPECT_EQ(CoherePipeline::convertTokensToText(c.tokens, vocabulary), c.text);
  }
}

}  // namespace
}  // namespace VoxLattice
