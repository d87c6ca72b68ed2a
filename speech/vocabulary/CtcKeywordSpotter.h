#pragma once
// Spots custom-vocabulary terms in audio: the CTC companion models turn 16 kHz mono
// samples into per-frame log-probabilities, and each term's token ids are placed on that
// matrix by the keyword dynamic programming (CtcDPAlgorithm). The matrix and its frame
// duration come back with the detections, for the vocabulary rescorer.
//
//   CtcKeywordSpotter spotter(models, ContextBiasingConstants::defaultBlankId);
//   auto result = spotter.spotKeywordsWithLogProbs(samples, vocabulary);
//   for (const auto& d : result.detections) use(d.term.text(), d.startTime);
//   rescorer.ctcTokenRescore(text, timings, result.logProbs, result.frameDuration, ...);
//
// The models take a fixed 15-s input; longer audio runs in passes 13 s apart whose 2-s
// overlaps are averaged. Only terms with token ids (ctcTokenIds, else tokenIds) take part.
// A copy shares the models; the spotter holds no mutable state.

#include <cstdint>
#include <optional>
#include <span>

#include "speech/foundation/AppLogger.h"
#include "speech/vocabulary/ContextBiasingConstants.h"
#include "speech/vocabulary/CtcDPAlgorithm.h"
#include "speech/vocabulary/CtcModels.h"
#include "speech/vocabulary/CustomVocabularyContext.h"
#include "speech/vocabulary/CustomVocabularyTerm.h"

namespace VoxLattice {

class CtcKeywordSpotter {
 public:
  struct KeywordDetection {
    CustomVocabularyTerm term;
    float score = 0;  // mean log-probability per non-wildcard token
    std::int64_t totalFrames = 0;
    std::int64_t startFrame = 0;  // the frame of the term's last token
    std::int64_t endFrame = 0;    // startFrame + 1
    double startTime = 0;
    double endTime = 0;
  };

  struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;  // at most one per term, in term order
    CtcLogProbs logProbs;                      // frames x token ids
    double frameDuration = 0;                  // seconds per frame
    std::int64_t totalFrames = 0;
  };

  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t maxModelSamples = 240000;     // one pass (15 s)
  static constexpr std::int64_t chunkOverlapSamples = 32000;  // between passes (2 s)

  CtcKeywordSpotter(CtcModels models, std::int64_t blankId);

  std::int64_t blankId() const { return blankId_; }

  // Runs the models over the samples and spots every term. With no minimum score each
  // term needs -15; with one, terms longer than 3 tokens get 1 less per extra token.
  // Throws ASRError::processingFailed for model outputs of the wrong form; the runtime's
  // errors pass through. Empty audio gives an empty result without running a model.
  SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;

  // Spots the terms in a given matrix; never fails.
  SpotKeywordsResult spotKeywordsFromLogProbs(const CtcLogProbs& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;

  // Per row: divide by the temperature (unless 1), log-softmax, then subtract blankBias
  // from the blank's value when the bias is not 0 and the blank lies inside the row.
  static CtcLogProbs applyLogSoftmax(const CtcLogProbs& rawLogits, std::int64_t blankId,
                                     float temperature = ContextBiasingConstants::ctcTemperature,
                                     float blankBias = ContextBiasingConstants::blankBias);

 private:
  struct CtcLogProbResult {
    CtcLogProbs logProbs;
    double frameDuration = 0;
    std::int64_t totalFrames = 0;
    std::int64_t audioSamplesUsed = 0;
  };

  CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
  CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
  std::vector<KeywordDetection> spotTerms(const CtcLogProbs& logProbs, double frameDuration,
                                          const CustomVocabularyContext& customVocabulary,
                                          std::optional<float> minScore) const;

  AppLogger logger_{"CtcKeywordSpotter"};
  CtcModels models_;
  std::int64_t blankId_;
  float temperature_ = ContextBiasingConstants::ctcTemperature;
  float blankBias_ = ContextBiasingConstants::blankBias;
  // Debug-level diagnostics of inputs, features, outputs and skipped terms; always off.
  bool debugMode_ = false;
};

}  // namespace VoxLattice
