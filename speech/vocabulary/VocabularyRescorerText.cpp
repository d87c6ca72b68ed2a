// The rescorer's string tools: normalisation, similarity, a term's normalized forms,
// and the stopword and length rules that raise or veto the similarity a candidate needs.

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>

#include "speech/vocabulary/StringUtils.h"
#include "speech/vocabulary/UnicodeText.h"
#include "speech/vocabulary/VocabularyRescorer.h"

namespace VoxLattice {

// Lowercases the text, keeps letters, combining marks, digits, apostrophes and hyphens, and turns
// each run of space, tab or newline into one space. Every other character is dropped without
// leaving a gap, so "Hello, World!" becomes "hello world" but "R&D" becomes "rd".
std::string VocabularyRescorer::normalizeForSimilarity(const std::string& text) {
  std::string out;
  // Starts true so that whitespace before the first kept character adds no space.
  bool afterSeparator = true;
  for (const auto scalar : unicode::scalars(unicode::lowercased(text))) {
    // The category mask covers letters, marks and numbers of any script, so accented and non-Latin
    // words survive intact.
    const bool alphanumeric = (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
    if (alphanumeric || scalar == '\'' || scalar == '-') {
      out += unicode::fromScalar(scalar);
      afterSeparator = false;
    } else if (scalar == ' ' || scalar == '\t' || scalar == '\n') {
      // A run of separators adds one space, and none at the start. A single trailing space can
      // remain, as with "end. " giving "end ", and the trim below removes it.
      if (!afterSeparator && !out.empty()) out += ' ';
      afterSeparator = true;
    }
  }
  return unicode::trimmed(out);
}

// Lowercases both strings, then divides the Levenshtein distance by the grapheme count of the
// longer string. For "flaw" against "LAWN" the distance is 2 and the longer length is 4, giving
// 0.5.
float VocabularyRescorer::stringSimilarity(const std::string& a, const std::string& b) {
  const std::string la = unicode::lowercased(a);
  const std::string lb = unicode::lowercased(b);
  const size_t n = std::max(unicode::graphemes(la).size(), unicode::graphemes(lb).size());
  // Two empty strings count as identical, which also avoids dividing by zero.
  if (n == 0) return 1.0f;
  return 1.0f - static_cast<float>(StringUtils::levenshteinDistance(la, lb)) / static_cast<float>(n);
}

// The set is built once, on the first call, and shared by every rescorer. Entries are lowercase,
// matching the output of normalizeForSimilarity.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
  static const std::unordered_set<std::string> words = {
      "a",     "an",      "the",   "some",  "any",  "no",    "every", "each",  "all",   "and",    "or",      "but",
      "so",    "if",      "then",  "than",  "as",   "in",    "on",    "at",    "to",    "for",    "of",      "with",
      "by",    "from",    "up",    "down",  "out",  "about", "into",  "over",  "after", "before", "between", "under",
      "is",    "are",     "was",   "were",  "be",   "been",  "being", "am",    "have",  "has",    "had",     "do",
      "does",  "did",     "will",  "would", "can",  "could", "go",    "goes",  "went",  "come",   "comes",   "came",
      "get",   "got",     "take",  "took",  "make", "made",  "say",   "said",  "see",   "saw",    "know",    "knew",
      "think", "thought", "i",     "you",   "he",   "she",   "it",    "we",    "they",  "me",     "him",     "her",
      "us",    "them",    "my",    "your",  "his",  "its",   "our",   "their", "this",  "that",   "these",   "those",
      "who",   "what",    "which", "where", "when", "how",   "why",   "just",  "also",  "only",   "even",    "still",
      "now",   "here",    "there", "very",  "well", "back",  "way",   "own",   "new",   "old",    "good",    "great",
      "first", "last"};
  return words;
}

// Collects the term's normalized text first, then the stored aliases of terms with the same
// lowercased text, then the term's own normalized aliases. Empty and repeated strings are dropped,
// keeping the first occurrence, and each form gets its word count. The term's own text therefore
// always leads when it is not empty.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
  // The aliases of the terms of the same text come from the index made with the
  // rescorer, not from a scan of the vocabulary: done for every term, a scan would make
  // a large vocabulary cost the square of its size.
  std::vector<std::string> sources{normalizeForSimilarity(term.text())};
  // Index entries are appended as stored, without another pass through normalizeForSimilarity.
  if (const auto same = aliasFormsByLowercased_.find(term.textLowercased()); same != aliasFormsByLowercased_.end()) {
    sources.insert(sources.end(), same->second.begin(), same->second.end());
  }
  if (term.aliases) {
    for (const auto& alias : *term.aliases) sources.push_back(normalizeForSimilarity(alias));
  }
  std::vector<NormalizedForm> forms;
  std::unordered_set<std::string> seen;
  // Iterates by mutable reference so each string can be moved into its form; `seen` keeps its own
  // copy first.
  for (std::string& normalized : sources) {
    // A failed insert means an earlier source gave the same string. An alias like "!!" normalizes
    // to empty and is skipped.
    if (normalized.empty() || !seen.insert(normalized).second) continue;
    int words = 0;
    // Counts non-empty runs between spaces, so "core valen" gives 2.
    for (size_t at = 0; at < normalized.size();) {
      const size_t space = normalized.find(' ', at);
      const size_t end = space == std::string::npos ? normalized.size() : space;
      if (end > at) ++words;
      at = end + 1;
    }
    forms.push_back({std::move(normalized), words});
  }
  return forms;
}

// Every normalized text and alias across the whole vocabulary, without empties. The word-centric
// path uses it to tell whether a phrase already reads as some vocabulary entry.
std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
  std::unordered_set<std::string> forms;
  auto add = [&](const std::string& text) {
    auto normalized = normalizeForSimilarity(text);
    if (!normalized.empty()) forms.insert(std::move(normalized));
  };
  for (const auto& term : vocabulary_.terms) {
    add(term.text());
    if (term.aliases) {
      for (const auto& alias : *term.aliases) add(alias);
    }
  }
  return forms;
}

// Returns a veto flag and an extra similarity floor. A single word that is a stopword is vetoed. A
// longer span containing any stopword is not vetoed, but its floor is raised to
// stopwordSpanSimilarity. Otherwise the floor stays 0, which adds nothing.
std::pair<bool, float> VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                                              const std::vector<std::string>& spanWords,
                                                              const std::string& vocabTerm,
                                                              float currentSimilarity) const {
  (void)currentSimilarity;
  const auto& words = stopwords();
  // A span length of zero or less is handled like a single word.
  if (spanLength <= 1) {
    if (words.contains(normalizedWord)) {
      trace("    [STOPWORD] '" + normalizedWord + "' is a stopword, skipping replacement with '" + vocabTerm + "'");
      return {true, 0.0f};
    }
    return {false, 0.0f};
  }
  // Every span word is checked, including the first, so "bank of" gets the raised floor because of
  // "of".
  if (std::any_of(spanWords.begin(), spanWords.end(), [&](const auto& w) { return words.contains(w); })) {
    std::string joined;
    for (const auto& w : spanWords) joined += (joined.empty() ? "" : " ") + w;
    char threshold[32];
    std::snprintf(threshold, sizeof threshold, "%.2f", ContextBiasingConstants::stopwordSpanSimilarity);
    trace("    [STOPWORD] span '" + joined + "' contains stopword, raising threshold to " + threshold);
    return {false, ContextBiasingConstants::stopwordSpanSimilarity};
  }
  return {false, 0.0f};
}

// Raises the required similarity when the word is much shorter than the term and also short in
// absolute terms. For "nv" against "Nvidia" the ratio is 2/6, about 0.33, and the test expects
// 0.8. "nvida" gives 5/6 and keeps minSimilarity.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
  const auto wordLength = unicode::graphemes(normalizedWord).size();
  const auto termLength = unicode::graphemes(vocabTerm).size();
  // An empty term has no ratio, so the caller's floor is returned unchanged instead of dividing by
  // zero.
  if (termLength == 0) return minSimilarity;
  const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
  if (ratio < ContextBiasingConstants::lengthRatioThreshold &&
      static_cast<std::int64_t>(wordLength) <= ContextBiasingConstants::shortWordMaxLength) {
    // The result never drops below the caller's floor.
    const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    // Logs only when the candidate met the unraised floor, which is when the raise can change the
    // outcome.
    if (currentSimilarity >= minSimilarity) {
      char line[160];
      std::snprintf(line, sizeof line, "' too short (ratio=%.2f), raising threshold to %.2f", ratio, raised);
      trace("    [LENGTH] '" + normalizedWord + line);
    }
    return raised;
  }
  return minSimilarity;
}

}  // namespace VoxLattice
