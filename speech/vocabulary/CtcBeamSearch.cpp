/*
 * Decodes per-frame CTC log-probabilities with prefix beam search. Each frame, every beam gets one
 * blank extension plus one extension per top-scoring non-blank id. BeamMap merges extensions
 * reaching the same prefix, and the beams are then stably sorted by total and cut to beamWidth.
 * languageModelStep carries each beam's unfinished word and charges the bigram score when a
 * word-start token begins the next word. After the last frame the remaining words are charged and
 * the best prefix becomes text.
 */
#include "speech/vocabulary/CtcBeamSearch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace VoxLattice {
namespace {

// Log of probability zero; logAddExp treats it as the identity, and it seeds pNonBlank of the
// empty start beam.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Orders NaN scores last, so sorting stays a strict weak ordering whatever a model gave.
float rankable(float score) { return std::isnan(score) ? kMinusInfinity : score; }

// Concatenates with no separator: the word-start mark was already stripped from the first piece,
// so the pieces spell one word.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) out += piece;
  return out;
}

// Beams of one frame, keyed by prefix, in the order they were first added (the order
// that decides between equal totals).
class BeamMap {
 public:
  // Only the acoustic parts of a repeated prefix are log-added; lmScore, wordPieces and prevWord
  // stay those of the copy added first, whose slot also fixes its place among equal totals.
  void add(CtcBeam beam) {
    const auto [it, inserted] = index_.try_emplace(beam.prefix, beams_.size());
    if (inserted) {
      beams_.push_back(std::move(beam));
      return;
    }
    CtcBeam& stored = beams_[it->second];
    stored.pBlank = logAddExp(stored.pBlank, beam.pBlank);
    stored.pNonBlank = logAddExp(stored.pNonBlank, beam.pNonBlank);
  }
  std::vector<CtcBeam> take() { return std::move(beams_); }

 private:
  std::map<std::vector<std::int64_t>, size_t> index_;
  std::vector<CtcBeam> beams_;
};

struct LmStep {
  float delta = 0;
  std::vector<std::string> wordPieces;
  std::optional<std::string> prevWord;
};

// Example: a beam holding pieces {a} meets a token whose text is the mark then cat; a is scored
// after prevWord, delta is lmWeight times that plus wordBonus, prevWord becomes a and pieces
// restart as {cat}.
LmStep languageModelStep(const CtcBeam& beam, const std::string& text, const ARPALanguageModel* lm, float lmWeight,
                         float wordBonus) {
  if (lm == nullptr) return {0, beam.wordPieces, beam.prevWord};
  // Unknown ids arrive as an empty text and land here, adding an empty piece that leaves the
  // joined word unchanged.
  if (!text.starts_with(kWordStartMark)) {
    LmStep step{0, beam.wordPieces, beam.prevWord};
    step.wordPieces.push_back(text);
    return step;
  }
  LmStep step{0, {}, beam.prevWord};
  const std::string word = joined(beam.wordPieces);
  // The start beam has no pieces, so the first word-start token charges nothing and keeps
  // prevWord.
  if (!word.empty()) {
    step.delta = lmWeight * lm->score(word, beam.prevWord) + wordBonus;
    step.prevWord = word;
  }
  const std::string rest = text.substr(kWordStartMark.size());
  if (!rest.empty()) step.wordPieces.push_back(rest);
  return step;
}

}  // namespace

float logAddExp(float a, float b) {
  // The early returns keep minus infinity exact, including when both inputs are minus infinity, so
  // the general formula never meets infinity minus infinity.
  if (a == kMinusInfinity) return b;
  if (b == kMinusInfinity) return a;
  const float m = a <= b ? b : a;
  // Factoring out the larger value keeps both exponents at most 0, so exp cannot overflow; log
  // 0.25 and log 0.5 give log 0.5 + log 1.5 = log 0.75.
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, int tokenCandidates) {
  if (logProbs.empty() || logProbs.front().empty()) return {};
  const auto vocabularySize = static_cast<std::int64_t>(logProbs.front().size());
  // The empty prefix starts with probability 1 counted as ending in blank (log 0) and none ending
  // in a token.
  std::vector<CtcBeam> beams{CtcBeam{{}, 0.0f, kMinusInfinity, 0.0f, {}, std::nullopt}};
  std::vector<std::int64_t> candidates;

  for (const auto& frame : logProbs) {
    // A blankId outside the frame gives blank probability zero, so blank extensions carry minus
    // infinity and only token extensions can win.
    const float blank = blankId >= 0 && blankId < static_cast<std::int64_t>(frame.size())
                            ? frame[static_cast<size_t>(blankId)]
                            : kMinusInfinity;
    candidates.clear();
    for (std::int64_t id = 0; id < vocabularySize; ++id) {
      if (id != blankId) candidates.push_back(id);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::int64_t a, std::int64_t b) {
      return rankable(frame[static_cast<size_t>(a)]) > rankable(frame[static_cast<size_t>(b)]);
    });
    // A negative tokenCandidates trims to zero, leaving only blank extensions and so an empty
    // result.
    if (static_cast<std::int64_t>(candidates.size()) > tokenCandidates) {
      candidates.resize(static_cast<size_t>(std::max(tokenCandidates, 0)));
    }

    BeamMap next;
    for (const CtcBeam& beam : beams) {
      const float total = beam.totalAcoustic();
      // Every alignment of the prefix followed by a blank frame ends in blank, so the whole
      // acoustic total becomes the new pBlank.
      next.add({beam.prefix, total + blank, kMinusInfinity, beam.lmScore, beam.wordPieces, beam.prevWord});
      for (const std::int64_t c : candidates) {
        const float p = frame[static_cast<size_t>(c)];
        const auto text = vocabulary.find(c);
        const LmStep step =
            languageModelStep(beam, text != vocabulary.end() ? text->second : std::string(), lm, lmWeight, wordBonus);
        std::vector<std::int64_t> extended = beam.prefix;
        extended.push_back(c);
        // lastToken is empty for the empty prefix, so a first token is never a repeat. Example:
        // prefix [1] with pBlank 0.3, pNonBlank 0.2 and p(1) 0.5 keeps [1] with 0.1 added and
        // gives [1, 1] 0.15.
        if (beam.lastToken() == c) {
          // The repeat collapses into the prefix, unless a blank separated it.
          next.add({beam.prefix, kMinusInfinity, beam.pNonBlank + p, beam.lmScore, beam.wordPieces, beam.prevWord});
          next.add({std::move(extended), kMinusInfinity, beam.pBlank + p, beam.lmScore + step.delta, step.wordPieces,
                    step.prevWord});
        } else {
          next.add({std::move(extended), kMinusInfinity, total + p, beam.lmScore + step.delta, step.wordPieces,
                    step.prevWord});
        }
      }
    }
    beams = next.take();
    std::stable_sort(beams.begin(), beams.end(),
                     [](const CtcBeam& a, const CtcBeam& b) { return rankable(a.total()) > rankable(b.total()); });
    // A negative beamWidth empties the list, which later yields an empty string.
    if (static_cast<std::int64_t>(beams.size()) > beamWidth) beams.resize(static_cast<size_t>(std::max(beamWidth, 0)));
  }

  if (lm != nullptr) {
    // Charges the word each beam is still building, since no further word start will score it.
    for (CtcBeam& beam : beams) {
      const std::string word = joined(beam.wordPieces);
      if (!word.empty()) beam.lmScore += lmWeight * lm->score(word, beam.prevWord) + wordBonus;
    }
  }
  if (beams.empty()) return {};
  const CtcBeam* best = &beams.front();
  // The final charge can reorder beams, so the best is searched again; the strict comparison keeps
  // the earliest of equal totals.
  for (const CtcBeam& beam : beams) {
    if (rankable(beam.total()) > rankable(best->total())) best = &beam;
  }
  return decodeCtcTokenIds(best->prefix, vocabulary);
}

}  // namespace VoxLattice
