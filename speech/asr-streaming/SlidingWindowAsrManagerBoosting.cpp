// Vocabulary boosting of the sliding-window recogniser: confirmed windows rescored toward
// a custom vocabulary with the CTC companion models.
#include <algorithm>
#include <string>
#include <utility>

#include "speech/asr-streaming/SlidingWindowAsrManager.h"

namespace VoxLattice {

namespace {

// Passed to ctcTokenRescore as its margin in seconds.
constexpr double kMarginSeconds = 0.5;

}  // namespace

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                          const CtcModels& ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
  // Taken before the vocabulary is moved into the settings.
  const auto termCount = static_cast<std::int64_t>(vocabulary.terms.size());
  auto boosting = std::make_shared<Boosting>();
  boosting->spotter =
      std::make_shared<const CtcKeywordSpotter>(ctcModels, static_cast<std::int64_t>(ctcModels.vocabulary.size()));
  // The size-dependent settings (weight and minimum similarity) are chosen from the term count.
  boosting->sizeConfig = ContextBiasingConstants::rescorerConfig(termCount);
  // The tokenizer load may fail: nothing is replaced until everything is built.
  boosting->rescorer = std::make_shared<const VocabularyRescorer>(VocabularyRescorer::create(
      vocabulary, config.value_or(VocabularyRescorer::Config{}), CtcModels::defaultCacheDirectory(ctcModels.variant)));
  // Moved only after create has read it.
  boosting->vocabulary = std::move(vocabulary);
  {
    std::lock_guard lock(mutex_);
    // Windows that already hold the old settings keep them alive until they finish.
    boosting_ = std::move(boosting);
  }
  logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms (isLargeVocab: " +
               (termCount > ContextBiasingConstants::largeVocabThreshold ? "true" : "false") + ")");
}

std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const Boosting& boosting, const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    std::span<const float> windowSamples) const {
  // Returning nothing at any step makes the caller keep the window's original text.
  if (!boosting.spotter || !boosting.rescorer || tokenTimings.empty()) return std::nullopt;
  CtcKeywordSpotter::SpotKeywordsResult spotted;
  try {
    // Spotter errors are logged and swallowed, so a failed spot never fails the window.
    spotted = boosting.spotter->spotKeywordsWithLogProbs(windowSamples, boosting.vocabulary);
  } catch (const std::exception& error) {
    logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
    return std::nullopt;
  }
  if (spotted.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }
  // The stricter of the vocabulary's and the size setting's thresholds applies.
  const float minSimilarity = std::max(boosting.vocabulary.minSimilarity, boosting.sizeConfig.minSimilarity);
  auto output = boosting.rescorer->ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration,
                                                   boosting.sizeConfig.cbw, kMarginSeconds, minSimilarity);
  // An unmodified result is reported as nothing, so the caller need not compare texts.
  if (!output.wasModified) return std::nullopt;
  logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
               " replacement(s) in streaming chunk");
  for (const auto& replacement : output.replacements)
    if (replacement.shouldReplace)
      logger_.debug("  '" + replacement.originalWord + "' → '" + replacement.replacementWord.value_or("") + "'");
  return output;
}

}  // namespace VoxLattice
