/*
 * Cuts a run of characters into words with a four-state Viterbi decoder (begin, middle, end,
 * single) over log-probability tables. These are start scores, transitions allowed only from the
 * listed predecessors, and per-character emissions, with a fixed score for characters the table
 * lacks. The best path is traced back from a final end or single state, and a word is closed after
 * each end or single.
 */
#include "speech/tts/frontend/mandarin/MandarinJiebaHmm.h"

#include <array>
#include <limits>
#include <utility>

#include "speech/tts/frontend/mandarin/internal/MandarinText.h"

namespace VoxLattice {
namespace {

// These indices address the columns of the start, transition and emission tables.
constexpr int kBegin = 0;
constexpr int kMiddle = 1;
constexpr int kEnd = 2;
constexpr int kSingle = 3;

// The states each state may follow, in the order that decides ties.
constexpr std::array<std::array<int, 2>, 4> kPredecessors = {{
    {kEnd, kSingle},    // begin
    {kMiddle, kBegin},  // middle
    {kBegin, kMiddle},  // end
    {kSingle, kEnd},    // single
}};

}  // namespace

// Only 0 to 3 map to a state; anything else gives nullopt.
std::optional<JiebaHmmState> jiebaHmmStateFromRaw(int raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<JiebaHmmState>(raw);
}

MandarinJiebaHmm::MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
  std::vector<std::string> characters = mandarin_text::graphemes(text);
  const size_t n = characters.size();
  // Empty text gives no words, and a single character is its own word.
  if (n <= 1) return characters;

  using Scores = MandarinJiebaHmmTables::Scores;
  constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();
  const Scores unknown = {MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb,
                          MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb};
  const auto emission = [&](const std::string& character) -> const Scores& {
    const auto found = tables_.emit().find(character);
    return found == tables_.emit().end() ? unknown : found->second;
  };
  const Scores& start = tables_.start();
  const auto& trans = tables_.trans();

  // Middle and end stay at minus infinity at position 0, so no path can open in the middle of a
  // word.
  std::vector<Scores> score(n, Scores{kNegativeInfinity, kNegativeInfinity, kNegativeInfinity, kNegativeInfinity});
  std::vector<std::array<int, 4>> back(n, std::array<int, 4>{0, 0, 0, 0});

  const Scores& first = emission(characters[0]);
  for (int s = 0; s < 4; ++s) {
    if (s == kBegin || s == kSingle) score[0][s] = start[s] + first[s];
    back[0][s] = s;
  }
  for (size_t t = 1; t < n; ++t) {
    const Scores& emitted = emission(characters[t]);
    for (int j = 0; j < 4; ++j) {
      double best = kNegativeInfinity;
      // If both predecessors score minus infinity, the first listed is kept. The strict > also
      // resolves ties to the first listed.
      int choice = kPredecessors[j][0];
      for (const int p : kPredecessors[j]) {
        // Emission plus the predecessor's path score plus the transition from predecessor p to
        // state j. In the test tables, begin then end adds 0 for the transition, while any other
        // move adds -100.
        const double candidate = emitted[j] + (score[t - 1][p] + trans[p][j]);
        if (candidate > best) {
          best = candidate;
          choice = p;
        }
      }
      score[t][j] = best;
      back[t][j] = choice;
    }
  }

  std::vector<int> states(n);
  // The last character may end only in end or single, so the final word is always closed; ties
  // choose end.
  states[n - 1] = score[n - 1][kSingle] > score[n - 1][kEnd] ? kSingle : kEnd;
  for (size_t t = n - 1; t > 0; --t) states[t - 1] = back[t][states[t]];

  std::vector<std::string> words;
  std::string word;
  for (size_t t = 0; t < n; ++t) {
    word += characters[t];
    // std::exchange moves the finished word out and leaves an empty string for the next one.
    if (states[t] == kEnd || states[t] == kSingle) words.push_back(std::exchange(word, {}));
  }
  return words;
}

}  // namespace VoxLattice
