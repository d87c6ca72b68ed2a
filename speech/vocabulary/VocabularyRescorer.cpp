/*
 * Support code for VocabularyRescorer. The constructor indexes normalised aliases by lower-cased
 * term text. buildWordTimings joins recogniser tokens into timed words. evaluateCTCMatch scores a
 * term and the transcript phrase it may replace over the same frame window, widened by a margin.
 * finalizeReplacements writes accepted candidates into the word list without overlap and rebuilds
 * the text. ctcTokenRescore picks the word-centric or the term-centric path by useBKTree. The word
 * list, replaced indices and results are passed by reference into finalizeReplacements, so indices
 * claimed before that call also block its candidates.
 */
#include "speech/vocabulary/VocabularyRescorer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "speech/vocabulary/CtcTokenText.h"
#include "speech/vocabulary/UnicodeText.h"

namespace VoxLattice {
namespace {

// Reported as the original score when the original phrase could not be scored; those results
// always have shouldReplace false.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

std::string format2(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// True for letters, marks and numbers by general category; punctuation, symbols and spaces are
// false.
bool isAlphanumeric(std::int32_t scalar) {
  return (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Punctuation around a word that belongs to the sentence, not to the word itself:
// "(valen." gives "(" and ".".
std::pair<std::string, std::string> surroundingPunctuation(const std::string& first, const std::string& last) {
  // Each grapheme is judged by its first scalar, so a letter with a combining mark counts as
  // alphanumeric. Leading collects graphemes of the first word up to the first alphanumeric one;
  // trailing is the run of non-alphanumeric graphemes at the end of the last word. For a single
  // word "(valen." first and last are the same string.
  std::string leading;
  for (const auto& character : unicode::graphemes(first)) {
    if (isAlphanumeric(unicode::firstScalar(character))) break;
    leading += character;
  }
  const auto characters = unicode::graphemes(last);
  size_t keep = characters.size();
  while (keep > 0 && !isAlphanumeric(unicode::firstScalar(characters[keep - 1]))) --keep;
  std::string trailing;
  for (size_t i = keep; i < characters.size(); ++i) trailing += characters[i];
  if (leading.size() == first.size()) leading.clear();  // a word of punctuation only keeps nothing twice
  return {leading, trailing};
}

}  // namespace

bool isWordBoundary(const std::string& text) { return text.starts_with(kWordStartMark) || text.starts_with(" "); }

std::string stripWordBoundaryPrefix(const std::string& text) {
  if (text.starts_with(kWordStartMark)) return text.substr(kWordStartMark.size());
  if (text.starts_with(" ")) return text.substr(1);
  return text;
}

// Grows only above the reference count. Example: base 3.0, reference 3, 12 tokens: log2(4) = 2, so
// 3.0 * (1 + 0.6) = 4.8. At or below the reference, or with adaptive thresholds off, the base
// comes back unchanged.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
  if (!useAdaptiveThresholds || tokenCount <= referenceTokenCount) return baseCbw;
  return baseCbw * (1.0f + 0.3f * std::log2(static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount)));
}

VocabularyRescorer VocabularyRescorer::create(CustomVocabularyContext vocabulary, Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
  const auto folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::defaultModelDirectory();
  return VocabularyRescorer(std::move(vocabulary), config, CtcTokenizer::load(folder));
}

VocabularyRescorer::VocabularyRescorer(CustomVocabularyContext vocabulary, Config config,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer)
    : vocabulary_(std::move(vocabulary)), ctcTokenizer_(std::move(ctcTokenizer)), config_(config) {
  // Dedupes aliases across all terms sharing a lower-cased text, not just within one term.
  // operator[] runs before the alias check, so a term without aliases still gets an entry,
  // possibly empty.
  std::unordered_map<std::string, std::unordered_set<std::string>> seen;
  for (const CustomVocabularyTerm& term : vocabulary_.terms) {
    auto& forms = aliasFormsByLowercased_[term.textLowercased()];
    if (!term.aliases) continue;
    auto& kept = seen[term.textLowercased()];
    for (const std::string& alias : *term.aliases) {
      std::string normalized = normalizeForSimilarity(alias);
      if (!normalized.empty() && kept.insert(normalized).second) forms.push_back(std::move(normalized));
    }
  }
}

void VocabularyRescorer::trace(const std::string& line) const {
  if (debugMode) logger_.debug(line);
}

void VocabularyRescorer::traceHeader(const std::string& title, const std::string& counts, double frameDuration,
                                     float cbw, double marginSeconds, float minSimilarity) const {
  // Returns before any formatting so the snprintf work costs nothing outside debug mode.
  if (!debugMode) return;
  // Shortest decimal form with a fraction part, as 3.0 or 0.52.
  auto shortest = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    if (std::strtod(text, nullptr) == value) return std::string(text);
    std::snprintf(text, sizeof text, "%g", value);
    return std::string(text);
  };
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.4f", frameDuration);
  trace("=== VocabularyRescorer (" + title + ") ===");
  trace(counts);
  trace(std::string("Frame duration: ") + duration + "s");
  trace("CBW: " + shortest(cbw) + ", Margin: " + shortest(marginSeconds) +
        "s, MinSimilarity: " + shortest(minSimilarity));
}

// Empty, <blank> and <pad> tokens are skipped. A token with a boundary mark, or the first kept
// token, starts a new word; any other token is appended and extends endTime. Example: "▁Va"
// 0.0-0.2 and "len" 0.2-0.4 give "Va" followed by "len", that is "Valen" from 0.0 to 0.4.
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
  std::vector<WordTiming> words;
  std::optional<WordTiming> current;
  auto emit = [&] {
    if (!current) return;
    const auto first = current->word.find_first_not_of(" \t");
    // Words that are only spaces or tabs after the prefix is stripped are dropped rather than
    // emitted empty.
    if (first != std::string::npos) {
      current->word = current->word.substr(first, current->word.find_last_not_of(" \t") - first + 1);
      words.push_back(*current);
    }
    current.reset();
  };
  for (const auto& token : tokenTimings) {
    if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
    if (isWordBoundary(token.token) || !current) {
      emit();
      current = WordTiming{stripWordBoundaryPrefix(token.token), token.startTime, token.endTime};
    } else {
      current->word += token.token;
      current->endTime = token.endTime;
    }
  }
  emit();
  return words;
}

std::string VocabularyRescorer::preserveCapitalization(const std::string& original, const std::string& replacement) {
  if (original.empty() || replacement.empty()) return replacement;
  // A term written with any capital is the user's own spelling: keep it.
  for (const auto scalar : unicode::scalars(replacement)) {
    if (u_isupper(scalar) || u_istitle(scalar)) return replacement;
  }
  const auto originalCharacters = unicode::graphemes(original);
  // The original is not empty, so it yields at least one grapheme. The replacement was also
  // checked non-empty.
  if (!u_isupper(unicode::firstScalar(originalCharacters.front()))) return replacement;
  const auto characters = unicode::graphemes(replacement);
  if (!u_islower(unicode::firstScalar(characters.front()))) return replacement;
  // The first character in title case, then the rest as written.
  std::string out;
  // Title case rather than upper case, so a digraph letter gets its title form. Example: original
  // "Balen", term "valen" gives "Valen".
  for (const auto scalar : unicode::scalars(characters.front())) out += unicode::fromScalar(u_totitle(scalar));
  for (size_t i = 1; i < characters.size(); ++i) out += characters[i];
  return out;
}

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const CtcLogProbs& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
  const auto frames = static_cast<std::int64_t>(logProbs.size());
  // Seconds become frame indices by truncation. Example: frameDuration 0.08 s, margin 0.5 s gives
  // 6 frames; a span of 1.0-1.4 s gives frames 12-17, so the window is 6-23, clamped to 0 and
  // frames.
  const auto marginFrames = static_cast<std::int64_t>(marginSeconds / frameDuration);
  const auto startFrame = static_cast<std::int64_t>(candidate.spanStartTime / frameDuration);
  const auto endFrame = static_cast<std::int64_t>(candidate.spanEndTime / frameDuration);
  const std::int64_t windowStart = std::max<std::int64_t>(0, startFrame - marginFrames);
  const std::int64_t windowEnd = std::min(endFrame + marginFrames, frames);

  // Scored before the tokenizer check so the vocab score is still reported when the comparison is
  // skipped.
  const float vocabScore =
      CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, candidate.vocabTokens, windowStart, windowEnd).score;
  if (!ctcTokenizer_) {
    trace("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
    return {false, kMinusInfinity, vocabScore, candidate.vocabTerm, "No tokenizer available"};
  }
  const auto originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
  if (originalTokens.empty()) {
    trace("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
    return {false, kMinusInfinity, vocabScore, candidate.vocabTerm, "Empty tokens for original phrase"};
  }
  const float originalScore =
      CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, originalTokens, windowStart, windowEnd).score;
  const auto tokenCount = static_cast<std::int64_t>(candidate.vocabTokens.size());
  const float effectiveCbw = config_.adaptiveCbw(cbw, tokenCount);
  const float boosted = vocabScore + effectiveCbw;
  // Strict comparison, so a tie keeps the original. Example: original -12.0, vocab -14.5, cbw 3.0
  // gives boosted -11.5, which beats -12.0, so the word is replaced.
  const bool shouldReplace = originalScore < boosted;

  // Takes the first run of non-space characters; if the phrase holds no such run, it stays the
  // whole phrase. Only that word steers capitalisation.
  std::string firstWord = candidate.originalPhrase;
  for (size_t at = 0; at < candidate.originalPhrase.size();) {
    const size_t space = candidate.originalPhrase.find(' ', at);
    const size_t end = space == std::string::npos ? candidate.originalPhrase.size() : space;
    if (end > at) {
      firstWord = candidate.originalPhrase.substr(at, end - at);
      break;
    }
    at = end + 1;
  }
  const std::string replacement = preserveCapitalization(firstWord, candidate.vocabTerm);
  const std::string reason = std::string(candidate.spanLength == 1 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" +
                             candidate.vocabTerm + "'=" + format2(boosted) + " > '" + candidate.originalPhrase +
                             "'=" + format2(originalScore);
  if (debugMode) {
    trace(std::string("  ") + (candidate.spanLength > 1 ? "[MULTI] " : "") + "'" + candidate.originalPhrase + "' vs '" +
          candidate.vocabTerm + "' (sim=" + format2(candidate.similarity) +
          ", span=" + std::to_string(candidate.spanLength) + ")");
    trace("    TDT span: [" + format2(static_cast<float>(candidate.spanStartTime)) + "-" +
          format2(static_cast<float>(candidate.spanEndTime)) + "s]");
    trace("    CTC('" + candidate.originalPhrase + "'): " + format2(originalScore));
    char base[32];
    // The base is printed with one decimal, unlike the two used for the other scores.
    std::snprintf(base, sizeof base, "%.1f", cbw);
    const std::string cbwText = config_.useAdaptiveThresholds ? "adaptive=" + format2(effectiveCbw) + " (base=" + base +
                                                                    ", tokens=" + std::to_string(tokenCount) + ")"
                                                              : format2(cbw);
    trace("    CTC('" + candidate.vocabTerm + "'): " + format2(vocabScore) + " + cbw=" + cbwText + " = " +
          format2(boosted));
    trace(std::string("    -> ") + (shouldReplace ? "REPLACE" : "KEEP") + " (vocab " + (shouldReplace ? ">" : "<=") +
          " original)");
  }
  return {shouldReplace, originalScore, boosted, replacement, reason};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::string& transcript, std::vector<PendingReplacement> pending, ModifiedWords& modifiedWords,
    std::set<int>& replacedIndices, std::vector<RescoringResult>& replacements) const {
  // Stable sort: shorter spans first, then higher similarity, with equal entries in arrival order.
  // Single-word replacements thus claim their indices before an overlapping multi-word span can.
  std::stable_sort(pending.begin(), pending.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
    if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
    return a.similarity > b.similarity;
  });
  for (const auto& entry : pending) {
    const auto& indices = entry.candidate.spanIndices;
    // A candidate with no indices, or touching any index already replaced (including ones claimed
    // before this call), is skipped whole.
    if (indices.empty() ||
        std::any_of(indices.begin(), indices.end(), [&](int i) { return replacedIndices.contains(i); })) {
      continue;
    }
    // Punctuation from the first and last words of the span is kept around the replacement, so
    // "(valen." stays bracketed and ends in a full stop.
    const auto [leading, trailing] = surroundingPunctuation(modifiedWords[static_cast<size_t>(indices.front())].word,
                                                            modifiedWords[static_cast<size_t>(indices.back())].word);
    modifiedWords[static_cast<size_t>(indices.front())].word = leading + entry.result.replacement + trailing;
    // The other words of the span are emptied so the rebuild below leaves them out.
    for (size_t k = 1; k < indices.size(); ++k) modifiedWords[static_cast<size_t>(indices[k])].word.clear();
    replacedIndices.insert(indices.begin(), indices.end());
    replacements.push_back({entry.candidate.originalPhrase, entry.result.originalScore, entry.result.replacement,
                            entry.result.boostedVocabScore, true, entry.result.reason});
  }
  RescoreOutput output;
  // Includes results already in the list before this call, so wasModified is true if any
  // replacement exists, not only ones made here.
  output.replacements = replacements;
  output.wasModified = !replacements.empty();
  if (output.wasModified) {
    // Non-empty words are joined with single spaces, so the recogniser's own spacing is not kept
    // once anything changes.
    for (const auto& word : modifiedWords) {
      if (!word.word.empty()) output.text += (output.text.empty() ? "" : " ") + word.word;
    }
  } else {
    // Nothing replaced: the recogniser's own text, spacing and all.
    output.text = transcript;
  }
  trace("Final: " + output.text);
  trace("Replacements: " + std::to_string(output.replacements.size()));
  trace(std::string(43, '='));
  return output;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbs& logProbs, double frameDuration,
                                                                      float cbw, double marginSeconds,
                                                                      float minSimilarity) const {
  // Both paths receive the same arguments; only useBKTree decides which one runs.
  if (useBKTree) {
    return rescoreWithConstrainedCTCWordCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity);
  }
  return rescoreWithConstrainedCTCTermCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds,
                                              minSimilarity);
}

}  // namespace VoxLattice
