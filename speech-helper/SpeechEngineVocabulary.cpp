// Custom-vocabulary correction of a finished transcription: the CTC companion models of
// the model folder spot the request's terms in the audio, and the vocabulary rescorer
// replaces the transcript words that read like a term when the CTC evidence backs it.
#include "speech-helper/SpeechEngine.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/vocabulary/BpeTokenizer.h"
#include "speech/vocabulary/CtcKeywordSpotter.h"
#include "speech/vocabulary/CustomVocabularyContext.h"
#include "speech/vocabulary/CustomVocabularyTerm.h"
#include "speech/vocabulary/StringUtils.h"
#include "speech/vocabulary/VocabularyRescorer.h"

namespace QuorvalenSpeechHelper {
namespace {

namespace fs = std::filesystem;
using VoxLattice::CtcKeywordSpotter;
using VoxLattice::CtcTokenizer;
using VoxLattice::CustomVocabularyContext;
using VoxLattice::CustomVocabularyTerm;
using VoxLattice::VocabularyRescorer;

const VoxLattice::AppLogger& logger() {
  static const VoxLattice::AppLogger instance{"SpeechEngine"};
  return instance;
}

// The CTC head's blank class of the companion models.
constexpr std::int64_t kCtcBlankId = 1024;
// The rescorer's settings for a whole recording: context-biasing weight, the time margin
// around a candidate's words, and the similarity a word needs to be a candidate.
constexpr float kContextBiasingWeight = 3.0f;
constexpr double kMarginSeconds = 0.5;
constexpr float kRescoreMinSimilarity = 0.5f;

// One term per entry whose word is not blank, in request order; the misspellings are the
// aliases the rescorer also matches transcript words against.
std::vector<CustomVocabularyTerm> requestTerms(const SpeechRequest& request) {
  std::vector<CustomVocabularyTerm> terms;
  if (!request.customVocabulary) return terms;
  for (const auto& entry : *request.customVocabulary) {
    std::string text = VoxLattice::StringUtils::trimmed(entry.word);
    if (text.empty()) continue;
    terms.emplace_back(std::move(text), std::nullopt, entry.mispellings);
  }
  return terms;
}

}  // namespace

const VoxLattice::CtcModels& SpeechEngine::cachedCtcModels(const SpeechRequest& request) {
  const fs::path folder = verifiedModelDirectory(request);
  if (ctcModels_) return *ctcModels_;
  const fs::path ctcFolder = folder / "companions" / "ctc";
  ctcModels_ = std::make_unique<VoxLattice::CtcModels>(
      VoxLattice::CtcModels::loadDirect(ctcFolder, VoxLattice::CtcModelVariant::ctc110m));
  logger().info("CTC vocabulary models ready from " + ctcFolder.string());
  return *ctcModels_;
}

VoxLattice::ASRResult SpeechEngine::applyVocabularyRescoring(const VoxLattice::ASRResult& result,
                                                             const SpeechRequest& request, const fs::path& audioFile) {
  std::vector<CustomVocabularyTerm> terms = requestTerms(request);
  if (terms.empty() || !result.tokenTimings) return result;

  const fs::path ctcFolder = verifiedModelDirectory(request) / "companions" / "ctc";
  const VoxLattice::CtcModels& models = cachedCtcModels(request);

  // The spotter and the rescorer only consider terms that carry CTC token ids, so each
  // term is encoded with the companion folder's own tokenizer. Aliases need no ids: they
  // only make transcript words candidates, and a candidate is always scored with the
  // term's tokens. The same tokenizer serves the rescorer.
  const std::shared_ptr<const CtcTokenizer> tokenizer = CtcTokenizer::load(ctcFolder);
  const CtcKeywordSpotter spotter(models, kCtcBlankId);
  CustomVocabularyContext vocabulary = CustomVocabularyContext{.terms = std::move(terms),
                                                               .alpha = 0.5f,
                                                               .minCtcScore = -12.0f,
                                                               .minSimilarity = 0.52f,
                                                               .minCombinedConfidence = 0.54f,
                                                               .minTermLength = 3}
                                           .withCtcTokenIds(*tokenizer);

  // Decoded again, independently of the recogniser, at 16 kHz mono.
  const std::vector<float> samples = VoxLattice::AudioConverter().resampleAudioFile(audioFile);
  const auto spotted = spotter.spotKeywordsWithLogProbs(samples, vocabulary, std::nullopt);

  const VocabularyRescorer rescorer(std::move(vocabulary), VocabularyRescorer::Config{}, tokenizer);
  const auto rescored =
      rescorer.ctcTokenRescore(result.text, *result.tokenTimings, spotted.logProbs, spotted.frameDuration,
                               kContextBiasingWeight, kMarginSeconds, kRescoreMinSimilarity);

  VoxLattice::ASRResult corrected = result;  // the token timings keep the recognised words
  corrected.text = rescored.text;
  std::vector<std::string> detected;
  for (const auto& detection : spotted.detections) detected.push_back(detection.term.text());
  std::vector<std::string> applied;
  for (const auto& decision : rescored.replacements) {
    if (decision.shouldReplace && decision.replacementWord) applied.push_back(*decision.replacementWord);
  }
  logger().info("Vocabulary correction: " + std::to_string(detected.size()) + " term(s) detected, " +
                std::to_string(applied.size()) + " replacement(s) applied");
  corrected.ctcDetectedTerms = std::move(detected);
  corrected.ctcAppliedTerms = std::move(applied);
  return corrected;
}

}  // namespace QuorvalenSpeechHelper
