#include "speech/tts/frontend/mandarin/MandarinG2pwModel.h"

#include <gtest/gtest.h>

#include "testing/MandarinModelBuilder.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::MandarinFixture;
using Chars = std::vector<std::string>;
using Chosen = std::map<std::int64_t, std::string>;

class MandarinG2pwModelTest : public ::testing::Test {
 protected:
  MandarinG2pwModel make(const MandarinFixture& fixture, std::int64_t maxLength = 512) {
    voxl::testing::TempDir dir;
    voxl::testing::writeMandarinFiles(dir.path(), fixture);
    return {platform::ml::MLModel::load(voxl::testing::writeMandarinG2pwModel(dir.path(), fixture)),
            MandarinBertTokenizer::load(dir.path() / "vocab.txt"),
            MandarinPolyphoneCatalog::load(dir.path() / "POLYPHONIC_CHARS.txt"), maxLength};
  }
};

TEST_F(MandarinG2pwModelTest, contextDecidesAndUndecidableTargetsAreLeftOut) {
  MandarinG2pwModel g2pw = make(voxl::testing::standardMandarinFixture());
  // 行 before 业 is háng, before 走 xíng; 长 before 大 zhǎng; 你 is not in the catalogue.
  EXPECT_EQ(g2pw.disambiguate({"行", "业", "行", "走", "长", "大", "你"}, {0, 2, 4, 6, 7, -1}),
            (Chosen{{0, "ㄏㄤˊ"}, {2, "ㄒㄧㄥˊ"}, {4, "ㄓㄤˇ"}}));
  // Equal scores (nothing after the target scores) keep the first candidate of the file.
  EXPECT_EQ(g2pw.disambiguate({"行", "长", "好"}, {0, 1, 2}), (Chosen{{0, "ㄒㄧㄥˊ"}, {1, "ㄔㄤˊ"}, {2, "ㄏㄠˇ"}}));
  EXPECT_EQ(g2pw.disambiguate({"行"}, {}), Chosen{});
}

TEST_F(MandarinG2pwModelTest, targetsCutOffByTheLengthLimitGetNoLabel) {
  MandarinG2pwModel g2pw = make(voxl::testing::standardMandarinFixture(), 5);
  // Three characters fit; the fourth is cut off.
  EXPECT_EQ(g2pw.disambiguate({"长", "大", "行", "行", "业"}, {0, 2, 3}), (Chosen{{0, "ㄓㄤˇ"}, {2, "ㄒㄧㄥˊ"}}));
}

TEST_F(MandarinG2pwModelTest, scoresOutsideTheLogitsAndTypesOtherThanFloat) {
  // A model with fewer scores than labels: only candidates inside the list compete.
  voxl::testing::TempDir dir;
  MandarinFixture fixture = voxl::testing::standardMandarinFixture();
  voxl::testing::writeMandarinFiles(dir.path(), fixture);
  const auto folder = voxl::testing::writeModelFolder(dir.path(), "Short", R"(
<ir_version: 8, opset_import: ["" : 17]>
short (int32[1, N] input_ids, int32[1, N] attention_mask, int32[1, N] token_type_ids, int32[1] target_position)
    => (double[1, 2] logits) {
  logits = Constant <value = double[1, 2] {0, 1}> ()
})");
  MandarinG2pwModel shortModel(platform::ml::MLModel::load(folder),
                               MandarinBertTokenizer::load(dir.path() / "vocab.txt"),
                               MandarinPolyphoneCatalog::load(dir.path() / "POLYPHONIC_CHARS.txt"), 16);
  // Labels sorted: ㄏㄠˇ 0, ㄏㄠˋ 1, ㄏㄤˊ 2, ...: 好's second label scores 1; 行's labels
  // lie past the two scores, so its first candidate stands.
  EXPECT_EQ(shortModel.disambiguate({"好", "行"}, {0, 1}), (Chosen{{0, "ㄏㄠˋ"}, {1, "ㄒㄧㄥˊ"}}));

  const auto noLogits = voxl::testing::writeModelFolder(dir.path(), "NoLogits", R"(
<ir_version: 8, opset_import: ["" : 17]>
nologits (int32[1, N] input_ids, int32[1, N] attention_mask, int32[1, N] token_type_ids, int32[1] target_position)
    => (float[1, 2] scores) {
  scores = Constant <value = float[1, 2] {0, 1}> ()
})");
  MandarinG2pwModel broken(platform::ml::MLModel::load(noLogits), MandarinBertTokenizer::load(dir.path() / "vocab.txt"),
                           MandarinPolyphoneCatalog::load(dir.path() / "POLYPHONIC_CHARS.txt"), 16);
  // No model call without a listed target.
  EXPECT_EQ(broken.disambiguate({"你"}, {0}), Chosen{});
  try {
    broken.disambiguate({"你", "好"}, {0, 1});
    FAIL() << "no error";
  } catch (const MandarinG2pwModel::InferenceError& e) {
    EXPECT_STREQ(e.what(), "g2pW model output 'logits' is missing");
    EXPECT_EQ(e.kind(), MandarinG2pwModel::InferenceError::Kind::missingOutput);
  }
  EXPECT_STREQ(MandarinG2pwModel::InferenceError::shapeMismatch("x").what(), "g2pW shape mismatch: x");
}

}  // namespace
}  // namespace VoxLattice
