// The term-centric rescoring path: for each vocabulary term, every place in the
// transcript that reads like it (runs of two to four words for its multi-word forms;
// single words, optionally joined with one or two following words, for its single-word
// forms) goes to the CTC comparison; accepted places are applied at the end.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "speech/vocabulary/UnicodeText.h"
#include "speech/vocabulary/VocabularyRescorer.h"

namespace VoxLattice {
namespace {

// This floor applies to multi-word spans and joined words, where the threshold is
// max(minSimilarity, 0.55).
constexpr float kSpanMinSimilarity = 0.55f;     // a place of two or more words
// If the following word alone already scores at least 0.9 against the term, it is not joined,
// since it reads as a match by itself.
constexpr float kNeighbourMatchesAlone = 0.9f;  // a following word this close alone is not joined
// Two words are joined only for terms of 4 or more grapheme clusters, and three words only for
// terms of 8 or more.
constexpr size_t kMinLengthForTwoWordJoin = 4;
constexpr size_t kMinLengthForThreeWordJoin = 8;

}  // namespace

// Each term is scored against the transcript's normalised words and word spans. Every place whose
// similarity clears its threshold goes to evaluateCTCMatch. Places it accepts are kept in pending
// and handed to finalizeReplacements, which produces the output.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const auto words = buildWordTimings(tokenTimings);
  // With no words or no frames, the transcript comes back unchanged with no replacements and the
  // flag false.
  if (words.empty() || logProbs.empty()) return {transcript, {}, false};
  traceHeader("Constrained CTC - Term-Centric",
              "Words: " + std::to_string(words.size()) + ", Frames: " + std::to_string(logProbs.size()), frameDuration,
              cbw, marginSeconds, minSimilarity);
  // The working copy, replaced indices and replacement list start untouched here; only
  // finalizeReplacements fills them.
  ModifiedWords modifiedWords = words;
  std::set<int> replacedIndices;
  std::vector<RescoringResult> replacements;
  std::vector<PendingReplacement> pending;

  std::vector<std::string> normalizedWords;
  // Each word is normalised once and reused for every term.
  for (const auto& word : words) normalizedWords.push_back(normalizeForSimilarity(word.word));
  const auto vocabForms = buildVocabularyNormalizedSet();
  const int wordCount = static_cast<int>(words.size());

  // Builds a candidate by joining the span's words with single spaces. Its time runs from the
  // first word's start to the last word's end. Only results with shouldReplace are kept.
  auto evaluate = [&](const CustomVocabularyTerm& term, const std::vector<std::int64_t>& tokens, int start, int span,
                      float similarity) {
    CTCMatchCandidate candidate;
    for (int k = start; k < start + span; ++k) {
      candidate.originalPhrase += (k > start ? " " : "") + words[static_cast<size_t>(k)].word;
      candidate.spanIndices.push_back(k);
    }
    candidate.vocabTerm = term.text();
    candidate.vocabTokens = tokens;
    candidate.similarity = similarity;
    candidate.spanLength = span;
    candidate.spanStartTime = words[static_cast<size_t>(start)].startTime;
    candidate.spanEndTime = words[static_cast<size_t>(start + span - 1)].endTime;
    auto result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), similarity});
  };

  for (const auto& term : vocabulary_.terms) {
    const auto termLength = unicode::graphemes(term.text()).size();
    // Length is counted in grapheme clusters, so with the default of 3 a two-letter term such as
    // "AI" is never looked for.
    if (static_cast<std::int64_t>(termLength) < vocabulary_.minTermLength) {
      trace("  Skipping '" + term.text() + "': too short (" + std::to_string(termLength) + " < " +
            std::to_string(vocabulary_.minTermLength) + " chars)");
      continue;
    }
    // ctcTokenIds are preferred over tokenIds; a term with neither, or an empty list, is skipped.
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!tokens || tokens->empty()) continue;
    const auto forms = buildNormalizedForms(term);
    if (forms.empty()) continue;
    const std::string normalizedTerm = normalizeForSimilarity(term.text());
    std::unordered_set<std::string> termForms;
    std::vector<NormalizedForm> multiForms;
    std::vector<NormalizedForm> singleForms;
    for (const auto& form : forms) {
      // termForms holds only this term's own forms, so a phrase equal to one of them is not
      // mistaken for another term.
      termForms.insert(form.normalized);
      (form.wordCount >= 2 ? multiForms : singleForms).push_back(form);
    }
    auto bestAgainst = [](const std::string& text, const std::vector<NormalizedForm>& candidates) {
      float best = 0.0f;
      for (const auto& form : candidates) best = std::max(best, stringSimilarity(text, form.normalized));
      return best;
    };

    if (!multiForms.empty()) {
      int smallest = multiForms.front().wordCount;
      int largest = multiForms.front().wordCount;
      for (const auto& form : multiForms) {
        smallest = std::min(smallest, form.wordCount);
        largest = std::max(largest, form.wordCount);
      }
      const int lower = std::max(2, smallest);
      // Spans run from the shortest multi-word form up to one word longer than the longest, capped
      // at 4. Forms of 2 and 3 words give spans 2 to 4; a single 2-word form gives 2 to 3.
      const int upper = std::min(4, largest + 1);
      for (int span = lower; span <= upper && span <= wordCount; ++span) {
        for (int start = 0; start + span <= wordCount; ++start) {
          std::string phrase;
          for (int k = start; k < start + span; ++k)
            phrase += (k > start ? " " : "") + words[static_cast<size_t>(k)].word;
          const std::string np = normalizeForSimilarity(phrase);
          // A phrase that already normalises to the term needs no replacement.
          if (np.empty() || np == normalizedTerm) continue;
          // A phrase that is exactly some other vocabulary term is left alone, so one term cannot
          // overwrite another.
          if (vocabForms.contains(np) && !termForms.contains(np)) {
            trace("  [MULTI] Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
            continue;
          }
          const float similarity = bestAgainst(np, multiForms);
          if (similarity >= std::max(minSimilarity, kSpanMinSimilarity))
            evaluate(term, *tokens, start, span, similarity);
        }
      }
    }

    if (singleForms.empty()) continue;
    for (int i = 0; i < wordCount; ++i) {
      const std::string& nw = normalizedWords[static_cast<size_t>(i)];
      // The same rules apply to single words: empty words, the term itself and other terms' forms
      // are passed over.
      if (nw.empty() || nw == normalizedTerm) continue;
      if (vocabForms.contains(nw) && !termForms.contains(nw)) {
        trace("  Skipping '" + term.text() + "': word '" + words[static_cast<size_t>(i)].word +
              "' matches another vocab term");
        continue;
      }
      float best = bestAgainst(nw, singleForms);
      int span = 1;
      // Neighbour pointers are null past the end of the transcript, which rules out joins there.
      const std::string* next = i + 1 < wordCount ? &normalizedWords[static_cast<size_t>(i + 1)] : nullptr;
      const std::string* nextNext = i + 2 < wordCount ? &normalizedWords[static_cast<size_t>(i + 2)] : nullptr;
      if (next && !next->empty()) {
        // For a six-cluster term, the words "quor valen" are joined as "quorvalen" and become span
        // 2 when that scores higher than "quor" alone.
        if (termLength >= kMinLengthForTwoWordJoin && bestAgainst(*next, singleForms) < kNeighbourMatchesAlone) {
          const float joined = bestAgainst(nw + *next, singleForms);
          if (joined > best) {
            best = joined;
            span = 2;
          }
        }
        // A three-word join also needs both following words to score below 0.9 alone. It can
        // replace a two-word join only when it scores higher still.
        if (nextNext && !nextNext->empty() && termLength >= kMinLengthForThreeWordJoin &&
            bestAgainst(*next, singleForms) < kNeighbourMatchesAlone &&
            bestAgainst(*nextNext, singleForms) < kNeighbourMatchesAlone) {
          const float joined = bestAgainst(nw + *next + *nextNext, singleForms);
          if (joined > best) {
            best = joined;
            span = 3;
          }
        }
      }
      float threshold;
      if (span == 1) {
        threshold = checkLengthRatioRules(nw, term.text(), best, minSimilarity);
        // A single word gets a threshold from the length-ratio rules, and the stopword rules can
        // drop it entirely.
        if (checkStopwordRules(nw, 1, {nw}, term.text(), best).first) continue;
      } else {
        threshold = std::max(minSimilarity, kSpanMinSimilarity);
        std::vector<std::string> spanWords(normalizedWords.begin() + i, normalizedWords.begin() + i + span);
        // For joined spans the stopword skip flag is ignored; only the adjusted threshold is used,
        // and it can only raise the 0.55 floor.
        const auto [skip, adjusted] = checkStopwordRules(nw, span, spanWords, term.text(), best);
        (void)skip;
        threshold = std::max(threshold, adjusted);
      }
      // The scan moves on by one word even after a join, so a joined place and the words inside it
      // can each become candidates.
      if (best >= threshold) evaluate(term, *tokens, i, span, best);
    }
  }
  // Pending candidates are applied together at the end, with the untouched working state.
  return finalizeReplacements(transcript, std::move(pending), modifiedWords, replacedIndices, replacements);
}

}  // namespace VoxLattice
