#pragma once
// Corrects a finished transcript towards a custom vocabulary. A run of transcript words
// becomes a candidate when it reads like a term (string similarity); a candidate is
// accepted when the CTC evidence for the term's tokens, plus a context-biasing weight
// (cbw), beats the evidence for the words' own tokens in the same time window.
// Accepted replacements are applied without overlaps.
//
//   auto rescorer = VocabularyRescorer::create(vocabulary, VocabularyRescorer::Config{}, ctcFolder);
//   auto out = rescorer.ctcTokenRescore(text, timings, logProbs, frameSeconds, 3.0f, 0.5, 0.5f);
//   if (out.wasModified) text = out.text;

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "speech/asr/TokenTiming.h"
#include "speech/foundation/AppLogger.h"
#include "speech/vocabulary/BKTree.h"
#include "speech/vocabulary/BpeTokenizer.h"
#include "speech/vocabulary/ContextBiasingConstants.h"
#include "speech/vocabulary/CtcDPAlgorithm.h"
#include "speech/vocabulary/CustomVocabularyContext.h"

namespace VoxLattice {

// Whether a token text starts a word (U+2581 or a space first), and that text without it.
bool isWordBoundary(const std::string& text);
std::string stripWordBoundaryPrefix(const std::string& text);

class VocabularyRescorer {
 public:
  struct Config {
    bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
    std::int64_t referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;
    // baseCbw * (1 + 0.3 * log2(tokens / reference)) for terms longer than the reference.
    float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;
  };

  struct RescoringResult {
    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = true;
    std::string reason;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
  };

  struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;
  };

  struct CTCMatchCandidate {
    std::string originalPhrase;
    std::string vocabTerm;
    std::vector<std::int64_t> vocabTokens;
    float similarity = 0;
    int spanLength = 1;
    std::vector<int> spanIndices;
    double spanStartTime = 0;
    double spanEndTime = 0;
  };

  struct CTCMatchResult {
    bool shouldReplace = false;
    float originalScore = 0;
    float boostedVocabScore = 0;
    std::string replacement;
    std::string reason;
  };

  struct PendingReplacement {
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0;
  };

  struct NormalizedForm {
    std::string normalized;
    int wordCount = 0;
    friend bool operator==(const NormalizedForm&, const NormalizedForm&) = default;
  };

  // Loads the CTC tokenizer from `ctcModelDirectory`, or from the default CTC model
  // folder. Throws the tokenizer's errors.
  static VocabularyRescorer create(CustomVocabularyContext vocabulary, Config config,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory);
  // With a tokenizer already loaded (or none: nothing is then ever replaced).
  VocabularyRescorer(CustomVocabularyContext vocabulary, Config config,
                     std::shared_ptr<const CtcTokenizer> ctcTokenizer);

  // logProbs: CTC frames x vocabulary; frameDuration in seconds per frame. The
  // transcript comes back as it was unless a replacement is applied.
  RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                                float minSimilarity) const;

  static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

  // Lower-cased; letters, marks, numbers, apostrophes and hyphens kept; spaces, tabs and
  // line feeds folded to single spaces; everything else dropped; trimmed.
  static std::string normalizeForSimilarity(const std::string& text);
  // 1 - edit distance / longer length, over lower-cased user-perceived characters.
  static float stringSimilarity(const std::string& a, const std::string& b);
  static const std::unordered_set<std::string>& stopwords();
  // The first character upper-cased when the original word starts with a capital and
  // the term is written all in lower case; a term the user wrote with capitals stays.
  static std::string preserveCapitalization(const std::string& original, const std::string& replacement);

  // The term's text and the aliases of every vocabulary term of the same lower-cased
  // text, normalised, without repeats, in that order. Linear in the forms it gives.
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
  std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
  std::pair<bool, float> checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                            const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                            float currentSimilarity) const;
  float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm, float currentSimilarity,
                              float minSimilarity) const;
  struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;
    int spanLength = 1;
  };
  // Terms resembling the word, the word joined with following words, or a phrase
  // starting at it; by a linear scan, or through bkTree when useBKTree is set and a
  // tree is present. Best first; equal similarities longer span first.
  std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                        const std::vector<std::string>& adjacentNormalized,
                                                        float minSimilarity) const;

  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbs& logProbs, double frameDuration,
                                  float cbw, double marginSeconds) const;

  const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
  bool debugMode = false;
  bool useBKTree = ContextBiasingConstants::useBkTree;
  std::optional<BKTree> bkTree;
  std::int64_t bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance;

 private:
  using ModifiedWords = std::vector<WordTiming>;

  RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                     double marginSeconds, float minSimilarity) const;
  RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                     double marginSeconds, float minSimilarity) const;
  RescoreOutput finalizeReplacements(const std::string& transcript, std::vector<PendingReplacement> pending,
                                     ModifiedWords& modifiedWords, std::set<int>& replacedIndices,
                                     std::vector<RescoringResult>& replacements) const;
  void trace(const std::string& line) const;
  // The header lines of a rescoring path (debugMode only).
  void traceHeader(const std::string& title, const std::string& counts, double frameDuration, float cbw,
                   double marginSeconds, float minSimilarity) const;

  AppLogger logger_{"VocabularyRescorer"};
  CustomVocabularyContext vocabulary_;
  // By lower-cased term text: the normalised aliases of every term of that text, in
  // vocabulary order, without repeats or empty forms.
  std::unordered_map<std::string, std::vector<std::string>> aliasFormsByLowercased_;
  std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
  Config config_;
};

}  // namespace VoxLattice
