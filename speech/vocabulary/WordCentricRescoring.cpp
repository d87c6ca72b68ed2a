// The word-centric rescoring path: for each transcript word, the terms that resemble
// the word, the word joined with its following words, or a phrase starting at it
// (found by a scan of the vocabulary or by edit-distance queries on a BK-tree) pass the
// same gates as the term-centric path and go to the CTC comparison.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "speech/vocabulary/UnicodeText.h"
#include "speech/vocabulary/VocabularyRescorer.h"

namespace VoxLattice {
namespace {

// Minimum similarity for any multi-word span in the word-centric path, applied even when the
// caller's floor is lower.
constexpr float kSpanMinSimilarity = 0.55f;
constexpr size_t kMinThreeWordJoinLength = 6;  // a three-word join needs more than 5 characters

// Counts graphemes, so an accented letter counts once however many bytes or code points it takes.
size_t characterCount(const std::string& text) { return unicode::graphemes(text).size(); }

// Similarity of a join of words against a term, lowered for joins much longer or
// shorter than the term.
float joinedSimilarity(const std::string& joined, const std::string& termText) {
  const auto a = static_cast<float>(characterCount(joined));
  const auto b = static_cast<float>(characterCount(termText));
  const float longer = std::max(a, b);
  // Two empty strings would make `longer` 0, so the penalty falls back to 1.
  const float penalty = longer > 0 ? std::sqrt(std::min(a, b) / longer) : 1.0f;
  return VocabularyRescorer::stringSimilarity(joined, termText) * penalty;
}

// Joins `first` with the first `extra` adjacent words, separated by spaces. The caller must keep
// `extra` within adjacent.size(); maxPhraseSpan does so below.
std::string phraseOf(const std::string& first, const std::vector<std::string>& adjacent, size_t extra) {
  std::string phrase = first;
  for (size_t k = 0; k < extra; ++k) phrase += " " + adjacent[k];
  return phrase;
}

int wordCountOf(const std::string& normalized) {
  int count = 0;
  for (size_t at = 0; at < normalized.size();) {
    const size_t space = normalized.find(' ', at);
    const size_t end = space == std::string::npos ? normalized.size() : space;
    if (end > at) ++count;
    at = end + 1;
  }
  return count;
}

}  // namespace

// Lists (term, similarity, span) matches starting at this word. Single-word terms are compared
// with the word alone, and with the word glued without spaces to its next one or two neighbours.
// Multi-word terms are compared with the spaced phrase of two to four words. Results come back
// best first, so callers try the strongest match first.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacent, float minSimilarity) const {
  std::vector<CandidateMatch> candidates;
  // An empty word gives no candidates, even when it has neighbours.
  if (normalizedWord.empty()) return candidates;
  const bool firstAdjacent = !adjacent.empty() && !adjacent[0].empty();
  // A second neighbour counts only if the first does, so join3 is never built across a missing
  // word.
  const bool twoAdjacent = adjacent.size() >= 2 && firstAdjacent && !adjacent[1].empty();
  const std::string join2 = firstAdjacent ? normalizedWord + adjacent[0] : std::string();
  const std::string join3 = twoAdjacent ? normalizedWord + adjacent[0] + adjacent[1] : std::string();
  // The word plus at most three neighbours. With one neighbour the limit is 2, which keeps
  // phraseOf within `adjacent`.
  const size_t maxPhraseSpan = std::min<size_t>(adjacent.size() + 1, 4);

  // The linear scan runs when the tree is switched off or was never built, since both are
  // required.
  if (!useBKTree || !bkTree) {
    for (const auto& term : vocabulary_.terms) {
      // Only the term's own text enters the scan, normalized again for each word; aliases are not
      // compared here.
      const std::string nt = normalizeForSimilarity(term.text());
      if (nt.empty()) continue;
      if (wordCountOf(nt) <= 1) {
        if (const float s = stringSimilarity(normalizedWord, nt); s >= minSimilarity)
          candidates.push_back({term, s, 1});
        if (firstAdjacent) {
          if (const float s = joinedSimilarity(join2, nt); s >= minSimilarity) candidates.push_back({term, s, 2});
        }
        // Short three-word joins are not tried, per kMinThreeWordJoinLength.
        if (twoAdjacent && characterCount(join3) >= kMinThreeWordJoinLength) {
          if (const float s = joinedSimilarity(join3, nt); s >= minSimilarity) candidates.push_back({term, s, 3});
        }
      } else if (!adjacent.empty()) {
        for (size_t span = 2; span <= maxPhraseSpan; ++span) {
          // Phrases are scored without the length penalty that joins get.
          const float s = stringSimilarity(phraseOf(normalizedWord, adjacent, span - 1), nt);
          if (s >= minSimilarity) candidates.push_back({term, s, static_cast<int>(span)});
        }
      }
    }
  } else {
    // The farthest a term can lie from the query and still reach minSimilarity: a term
    // of length t at distance d has similarity 1 - d / max(q, t) and d >= t - q, so
    // d <= (1 - m) * q / m. Bounding by the query's length alone would miss longer terms
    // that the scan finds.
    auto maxDistance = [&](const std::string& query, bool floorAtThree) {
      // Short queries are searched as if 3 long, so they still reach some distance. With
      // minSimilarity 0.5, a 2-character word gets bound (0.5 * 3) / 0.5 = 3, not 2. The
      // three-word join uses its true length, which is already at least 6.
      const size_t length = floorAtThree ? std::max<size_t>(3, characterCount(query)) : characterCount(query);
      // A zero or negative floor would divide by zero or give no bound, so the tree's own maximum
      // is used.
      if (minSimilarity <= 0.0f) return static_cast<int>(bkTreeMaxDistance);
      // The cast truncates: with minSimilarity 0.7 and an 8-character query, 0.3 * 8 / 0.7 is
      // about 3.43 and becomes 3.
      const auto bound = static_cast<std::int64_t>((1.0f - minSimilarity) * static_cast<float>(length) / minSimilarity);
      return static_cast<int>(std::min(bkTreeMaxDistance, bound));
    };
    // Every hit is rescored with the same similarity as the scan, because lying within the
    // distance bound does not by itself reach minSimilarity.
    for (const auto& hit : bkTree->search(normalizedWord, maxDistance(normalizedWord, true))) {
      if (const float s = stringSimilarity(normalizedWord, hit.normalizedText); s >= minSimilarity) {
        candidates.push_back({hit.term, s, 1});
      }
    }
    if (!adjacent.empty()) {
      if (firstAdjacent) {
        for (const auto& hit : bkTree->search(join2, maxDistance(join2, true))) {
          if (const float s = joinedSimilarity(join2, hit.normalizedText); s >= minSimilarity) {
            candidates.push_back({hit.term, s, 2});
          }
        }
      }
      if (twoAdjacent && characterCount(join3) >= kMinThreeWordJoinLength) {
        for (const auto& hit : bkTree->search(join3, maxDistance(join3, false))) {
          if (const float s = joinedSimilarity(join3, hit.normalizedText); s >= minSimilarity) {
            candidates.push_back({hit.term, s, 3});
          }
        }
      }
      // Each phrase length is queried against the tree, and hits are kept by similarity alone,
      // without the word-count split the scan makes.
      for (size_t span = 2; span <= maxPhraseSpan; ++span) {
        const std::string phrase = phraseOf(normalizedWord, adjacent, span - 1);
        for (const auto& hit : bkTree->search(phrase, maxDistance(phrase, true))) {
          if (const float s = stringSimilarity(phrase, hit.normalizedText); s >= minSimilarity) {
            candidates.push_back({hit.term, s, static_cast<int>(span)});
          }
        }
      }
    }
  }
  // Best similarity first, then the longer span. stable_sort keeps discovery order among exact
  // ties, so the scan's ties stay in vocabulary order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.spanLength > b.spanLength;
  });
  return candidates;
}

// For each word, takes the candidates from findCandidateTermsForWord and passes them through the
// gates in order: term length, token ids, span bounds, already matching, another entry's form,
// then the length, stopword and span floors. Survivors are scored by evaluateCTCMatch, and those
// it accepts are collected and handed together to finalizeReplacements.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const auto words = buildWordTimings(tokenTimings);
  // Without words or frames nothing can be scored, so the transcript comes back unchanged and
  // unmodified.
  if (words.empty() || logProbs.empty()) return {transcript, {}, false};
  traceHeader("Constrained CTC - Word-Centric",
              "Words: " + std::to_string(words.size()) + ", Frames: " + std::to_string(logProbs.size()) +
                  ", Vocab: " + std::to_string(vocabulary_.terms.size()),
              frameDuration, cbw, marginSeconds, minSimilarity);
  trace(std::string("Mode: ") + (useBKTree ? "BK-tree O(W \xC3\x97 log V)" : "Linear scan O(W \xC3\x97 V)"));
  // Starts as a copy of the word timings; it goes to finalizeReplacements together with the two
  // empty containers.
  ModifiedWords modifiedWords = words;
  std::set<int> replacedIndices;
  std::vector<RescoringResult> replacements;
  std::vector<PendingReplacement> pending;
  // Built once per call, not once per candidate.
  const auto vocabForms = buildVocabularyNormalizedSet();
  std::vector<std::string> normalizedWords;
  // Normalized words sit at the same index as their timings.
  for (const auto& word : words) normalizedWords.push_back(normalizeForSimilarity(word.word));
  const int wordCount = static_cast<int>(words.size());

  for (int i = 0; i < wordCount; ++i) {
    const std::string& nw = normalizedWords[static_cast<size_t>(i)];
    // Words that normalize to empty, such as a lone "?", start no candidates.
    if (nw.empty()) continue;
    std::vector<std::string> adjacent;
    // Takes up to three following words and stops at the first one that normalizes to empty, so no
    // join or phrase reaches past it.
    for (int k = i + 1; k <= i + 3 && k < wordCount && !normalizedWords[static_cast<size_t>(k)].empty(); ++k) {
      adjacent.push_back(normalizedWords[static_cast<size_t>(k)]);
    }
    const auto candidates = findCandidateTermsForWord(nw, adjacent, minSimilarity);
    // The trace lists at most the first five, which are the best after sorting.
    if (debugMode && !candidates.empty()) {
      std::string listed;
      for (size_t k = 0; k < std::min<size_t>(5, candidates.size()); ++k) {
        char similarity[32];
        std::snprintf(similarity, sizeof similarity, "%.2f", candidates[k].similarity);
        listed += (k ? ", " : "") + candidates[k].term.text() + "(sim=" + similarity +
                  ", span=" + std::to_string(candidates[k].spanLength) + ")";
      }
      trace("  '" + words[static_cast<size_t>(i)].word + "' -> " + std::to_string(candidates.size()) +
            " candidates: " + listed);
    }
    for (const auto& match : candidates) {
      const auto& term = match.term;
      // minTermLength is compared in graphemes.
      if (static_cast<std::int64_t>(characterCount(term.text())) < vocabulary_.minTermLength) continue;
      // CTC token ids are preferred, and the generic ids are the fallback.
      const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
      if (!tokens || tokens->empty()) continue;
      const int span = match.spanLength;
      // The span must end within the transcript before the loop below indexes its words.
      if (i + span > wordCount) continue;
      std::string phrase = words[static_cast<size_t>(i)].word;
      std::string normalized = nw;
      std::vector<std::string> spanWords{nw};
      // `phrase` keeps the original spelling for the replacement record. `normalized` joins the
      // normalized words with spaces, so a join match like "core"+"valen" is checked as "core
      // valen".
      for (int k = i + 1; k < i + span; ++k) {
        phrase += " " + words[static_cast<size_t>(k)].word;
        normalized += " " + normalizedWords[static_cast<size_t>(k)];
        spanWords.push_back(normalizedWords[static_cast<size_t>(k)]);
      }
      // The words already read as this term, as "quorvalen" does in the tests, so there is nothing
      // to replace.
      if (normalized == normalizeForSimilarity(term.text())) continue;
      // The phrase equals some vocabulary form. Unless that form is one of this term's own, it
      // belongs to another entry, like "corvina", and is left alone.
      if (vocabForms.contains(normalized)) {
        const auto forms = buildNormalizedForms(term);
        if (std::none_of(forms.begin(), forms.end(), [&](const auto& f) { return f.normalized == normalized; })) {
          trace("  Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
          continue;
        }
      }
      float threshold;
      if (span == 1) {
        // Single words get the length-ratio floor first; then a stopword vetoes them outright.
        threshold = checkLengthRatioRules(nw, term.text(), match.similarity, minSimilarity);
        if (checkStopwordRules(nw, 1, spanWords, term.text(), match.similarity).first) continue;
      } else {
        threshold = std::max(minSimilarity, kSpanMinSimilarity);
        // For longer spans the floor is the larger of the caller's value, kSpanMinSimilarity, and
        // the stopword floor (0 when no stopword is present).
        threshold = std::max(threshold, checkStopwordRules(nw, span, spanWords, term.text(), match.similarity).second);
      }
      if (match.similarity < threshold) continue;
      CTCMatchCandidate candidate;
      candidate.originalPhrase = phrase;
      candidate.vocabTerm = term.text();
      candidate.vocabTokens = *tokens;
      candidate.similarity = match.similarity;
      candidate.spanLength = span;
      // Indices are consecutive, from the first word of the span to the last.
      for (int k = i; k < i + span; ++k) candidate.spanIndices.push_back(k);
      candidate.spanStartTime = words[static_cast<size_t>(i)].startTime;
      // The span runs from the first word's start to the last word's end, so gaps between its
      // words are included.
      candidate.spanEndTime = words[static_cast<size_t>(i + span - 1)].endTime;
      auto result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
      // Only matches that evaluateCTCMatch accepts are kept, each with its text similarity.
      if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), match.similarity});
    }
  }
  return finalizeReplacements(transcript, std::move(pending), modifiedWords, replacedIndices, replacements);
}

}  // namespace VoxLattice
