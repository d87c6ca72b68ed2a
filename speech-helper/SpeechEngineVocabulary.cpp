// Custom-vocabulary correction of a finished transcription: the CTC companion models of
// the model folder spot the request's terms in the audio, and the vocabulary rescorer
// replaces the transcript words that read like a term when the CTC evidence backs it.
#include "speech-helper/SpeechEngine.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/vocabulary/BpeTokenizer.h"
#include "speech/vocabulary/CtcKeywordSpotter.h"
#include "speech/vocabulary/CustomVocabularyContext.h"
#include "speech/vocabulary/CustomVocabularyTerm.h"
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

// Unicode white space and line breaks (the White_Space property): tab to carriage
// return, space, NEL, no-break space, ogham space, U+2000-U+200A, line and paragraph
// separators, narrow no-break space, medium mathematical space, ideographic space.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar of the well-formed UTF-8 sequence at `at` and its length; length 0 for an
// ill-formed one (which is never taken for white space).
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {0, 0};
  char32_t scalar = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    scalar = (scalar << 6) | (byte(at + i) & 0x3F);
  }
  return {scalar, length};
}

// The text without white space and line breaks at either end.
std::string trimmedText(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [scalar, length] = scalarAt(text, begin);
    if (length == 0 || !isWhiteSpace(scalar)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;  // back to the lead byte of the last scalar
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto [scalar, length] = scalarAt(text, start);
    if (length != end - start || !isWhiteSpace(scalar)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// One term per entry whose word is not blank, in request order; the misspellings are the
// aliases the rescorer also matches transcript words against.
std::vector<CustomVocabularyTerm> requestTerms(const SpeechRequest& request) {
  std::vector<CustomVocabularyTerm> terms;
  if (!request.customVocabulary) return terms;
  for (const auto& entry : *request.customVocabulary) {
    std::string text = trimmedText(entry.word);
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
  for (auto& term : terms) term.ctcTokenIds = tokenizer->encode(term.text());

  const CtcKeywordSpotter spotter(models, kCtcBlankId);
  CustomVocabularyContext vocabulary{.terms = std::move(terms),
                                     .alpha = 0.5f,
                                     .minCtcScore = -12.0f,
                                     .minSimilarity = 0.52f,
                                     .minCombinedConfidence = 0.54f,
                                     .minTermLength = 3};

  // Decoded again, independently of the recogniser, at 16 kHz mono.
  const std::vector<float> samples = VoxLattice::AudioConverter().resampleAudioFile(audioFile);
  const auto spotted = spotter.spotKeywordsWithLogProbs(samples, vocabulary, std::nullopt);

  const VocabularyRescorer rescorer(std::move(vocabulary), VocabularyRescorer::Config{}, tokenizer);
  const auto rescored = rescorer.ctcTokenRescore(result.text, *result.tokenTimings, spotted.logProbs,
                                                 spotted.frameDuration, kContextBiasingWeight, kMarginSeconds,
                                                 kRescoreMinSimilarity);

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
