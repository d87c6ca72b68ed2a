#pragma once
// Cuts a run of hanzi that the pinyin dictionary does not know into words, with the
// Viterbi algorithm over the four-state model of MandarinJiebaHmmTables.
//
//   MandarinJiebaHmm hmm(MandarinJiebaHmmTables::load(resources));
//   hmm.segment("...");  // the words in order; joined they give back the input

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/tts/frontend/mandarin/MandarinJiebaHmmTables.h"

namespace VoxLattice {

// The states in their table order: begin, middle and end of a multi-character word, and
// a one-character word.
enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };

// The state of a raw value 0-3; absent for any other value.
std::optional<JiebaHmmState> jiebaHmmStateFromRaw(int raw);

class MandarinJiebaHmm {
 public:
  explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables);

  // The words of the text (split into user-perceived characters), in order. Characters
  // missing from the emission table score unknownCharLogProb in every state. Ties keep
  // the earlier predecessor, and a run ends on `end` unless `single` scores strictly
  // higher. Never fails.
  std::vector<std::string> segment(std::string_view text) const;

  const MandarinJiebaHmmTables& tables() const { return tables_; }

 private:
  MandarinJiebaHmmTables tables_;
};

}  // namespace VoxLattice
