#pragma once
// Small Mandarin front-end resources for tests and benchmarks: the two pinyin dictionary
// files, the polyphone classifier's "vocab.txt" and "POLYPHONIC_CHARS.txt", and a
// classifier model whose scores follow from the character after the target, so context
// decides: 行 before 业 reads ㄏㄤˊ, before 走 ㄒㄧㄥˊ.
//
//   voxl::testing::TempDir dir;
//   const auto fixture = voxl::testing::standardMandarinFixture();
//   voxl::testing::writeMandarinFiles(dir.path(), fixture);   // dictionaries and text files
//   voxl::testing::writeMandarinG2pwModel(dir.path(), fixture);  // g2pw.mlmodelc
//
// The model: inputs "input_ids", "attention_mask", "token_type_ids" (int32 [1, N]) and
// "target_position" (int32 [1]); output "logits" float [1, labels] = the row of a score
// table chosen by input_ids[target_position + 1].

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace voxl::testing {

class FakeModelHub;

struct MandarinFixture {
  // Scalar value -> readings, written in this order.
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> singles;
  // Phrase -> one reading per character.
  std::vector<std::pair<std::string, std::vector<std::string>>> phrases;
  // The lines of "vocab.txt"; a token's id is its line number.
  std::vector<std::string> vocab;
  // The lines of "POLYPHONIC_CHARS.txt": hanzi and label (tone-mark bopomofo).
  std::vector<std::pair<std::string, std::string>> polyphones;
  // (next character, label) -> score; every other score is 0.
  std::map<std::pair<std::string, std::string>, float> scores;

  std::string singlesBytes() const;
  std::string phrasesBytes() const;
  std::string vocabText() const;
  std::string polyphonicCharsText() const;
  // The distinct labels in ascending byte (scalar) order: the model's classes.
  std::vector<std::string> labels() const;
};

// 你好 and 世界 as phrases, 中国人民 as a four-character phrase; single readings for
// their characters and for 行 (xíng, háng), 长 (cháng, zhǎng), 好 (hǎo, hào), 业, 走,
// 马, 老, 虎, 花, 儿, 一, 不, 我, 很; 行, 长 and 好 are in the catalogue.
MandarinFixture standardMandarinFixture();

// "pinyin_single.bin", "pinyin_phrases.bin", "vocab.txt", "POLYPHONIC_CHARS.txt".
void writeMandarinFiles(const std::filesystem::path& folder, const MandarinFixture& fixture);
// Writes `<parent>/g2pw.mlmodelc` and returns its path.
std::filesystem::path writeMandarinG2pwModel(const std::filesystem::path& parent, const MandarinFixture& fixture);

// Adds "ANE-zh/assets/pinyin_single.bin" and "pinyin_phrases.bin" to the Kokoro
// repository of `hub`, and with `withG2pwText` "ANE-zh/g2pw/vocab.txt" and
// "POLYPHONIC_CHARS.txt"; replaces "ANE-zh/g2pw/g2pw.mlmodelc" by the fixture's model
// (built in `scratch`).
void addKokoroMandarinAssets(FakeModelHub& hub, const std::filesystem::path& scratch, const MandarinFixture& fixture,
                             bool withG2pwText = true);

// "vocab.json" of the Mandarin voice: "a" ... "z" 1 ... 26 as in the English set, then
// the tone digits 1 ... 5, the punctuation , . ! ? and every bopomofo and compound-final
// symbol of the Mandarin spelling.
std::string kokoroMandarinVocabJson();

}  // namespace voxl::testing
