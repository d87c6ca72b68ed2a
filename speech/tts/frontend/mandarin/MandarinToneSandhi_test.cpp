/*
 * Table tests for the word-blind sandhi: each case lists base and tone pairs and the tones
 * expected after apply.
 */
#include "speech/tts/frontend/mandarin/MandarinToneSandhi.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace VoxLattice {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

std::vector<Syllable> sandhiSyllables(const std::vector<std::pair<std::string, int>>& items) {
  std::vector<Syllable> out;
  for (const auto& [base, tone] : items) out.push_back({base, tone, false});
  return out;
}

std::vector<int> sandhiTones(const std::vector<Syllable>& items) {
  std::vector<int> out;
  for (const auto& item : items) out.push_back(item.tone);
  return out;
}

TEST(MandarinToneSandhi, changesBuYiAndThirdTones) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> input;
    std::vector<int> expected;
  };
  // In two runs, a b become 2 3, and the tone 1 of c closes that run before d e f become 2 2 3. Yi
  // before bu sees bu's original 4 and becomes 2, while bu also becomes 2. Tones 0 and 9 match no
  // rule. A bu A without words turns bu to 2.
  const std::vector<Case> cases = {
      {"ni hao", {{"ni", 3}, {"hao", 3}}, {2, 3}},
      {"three third tones", {{"wo", 3}, {"ye", 3}, {"hao", 3}}, {2, 2, 3}},
      {"two runs", {{"a", 3}, {"b", 3}, {"c", 1}, {"d", 3}, {"e", 3}, {"f", 3}}, {2, 3, 1, 2, 2, 3}},
      {"bu before 4", {{"bu", 4}, {"shi", 4}}, {2, 4}},
      {"bu before 1", {{"bu", 4}, {"chi", 1}}, {4, 1}},
      {"bu before 2", {{"bu", 4}, {"lai", 2}}, {4, 2}},
      {"bu before 3", {{"bu", 4}, {"hao", 3}}, {4, 3}},
      {"bu before 5", {{"bu", 4}, {"de", 5}}, {4, 5}},
      {"A bu A without words", {{"shi", 4}, {"bu", 4}, {"shi", 4}}, {4, 2, 4}},
      {"yi before 1", {{"yi", 1}, {"tian", 1}}, {4, 1}},
      {"yi before 2", {{"yi", 1}, {"nian", 2}}, {4, 2}},
      {"yi before 3", {{"yi", 1}, {"qi", 3}}, {4, 3}},
      {"yi before 4", {{"yi", 1}, {"ge", 4}}, {2, 4}},
      {"yi before 5", {{"yi", 1}, {"ge", 5}}, {1, 5}},
      {"final yi", {{"di", 4}, {"yi", 1}}, {4, 1}},
      {"yi sees the next tone before it changes", {{"yi", 1}, {"bu", 4}, {"shi", 4}}, {2, 2, 4}},
      {"yi then third tones", {{"yi", 1}, {"dian", 3}, {"dian", 3}}, {4, 2, 3}},
      {"tone out of range", {{"yi", 1}, {"x", 0}, {"bu", 4}, {"y", 9}}, {1, 0, 4, 9}},
      {"lone syllable", {{"ni", 3}}, {3}},
      {"lone yi", {{"yi", 1}}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh vector, since apply changes it in place.
    std::vector<Syllable> items = sandhiSyllables(c.input);
    MandarinToneSandhi::apply(items);
    EXPECT_EQ(sandhiTones(items), c.expected);
  }
}

}  // namespace
}  // namespace VoxLattice
