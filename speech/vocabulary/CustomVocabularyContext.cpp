/*
 * Builds a CustomVocabularyContext from a JSON file read through CustomVocabularyConfig, or from a
 * one-term-per-line text file. Every term text and alias goes through sanitizeVocabularyTerm, and
 * any that end up empty are dropped. load fills unset thresholds with the ContextBiasingConstants
 * defaults (3 for minTermLength) and logs each term's warnings. loadFromSimpleFormat gives every
 * term weight 10. loadWithCtcTokens first fetches and loads the CTC models, then parses the text
 * file and re-encodes every term with the cache folder's tokenizer through withCtcTokenIds.
 */
#include "speech/vocabulary/CustomVocabularyContext.h"

#include <unicode/uchar.h>

#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/files/RegularFile.h"
#include "speech/foundation/AppLogger.h"
#include "speech/vocabulary/CustomVocabularyConfig.h"
#include "speech/vocabulary/UnicodeText.h"

namespace VoxLattice {
namespace {

// A folder, a device or a FIFO in the file's place is refused with what it is
// (platform::files::FileReadError, a std::runtime_error).
std::string readFile(const std::filesystem::path& path) {
  // The size limit handed to readRegularFile is 64 << 20 = 67,108,864 bytes.
  return platform::files::readRegularFile(path, std::size_t{64} << 20);
}

// Covers LF, VT, FF and CR (0x0A to 0x0D), NEL, and the Unicode line and paragraph separators; it
// is used both to split text-format lines and to strip characters once a control character is
// found.
bool isLineBreak(std::int32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Sanitises each alias, keeping the non-empty results; absent when none is left.
std::optional<std::vector<std::string>> keptAliases(const std::vector<std::string>& aliases) {
  std::vector<std::string> kept;
  for (const auto& alias : aliases) {
    // Only the cleaned text is used; warnings for aliases are discarded, not logged.
    auto sanitized = CustomVocabularyContext::sanitizeVocabularyTerm(alias).first;
    if (!sanitized.empty()) kept.push_back(std::move(sanitized));
  }
  // Absent rather than empty: ["", "cafe"] becomes ["cafe"], while [""] becomes no aliases at all.
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  // A separator goes before every part but the first, so {"a", "b"} with ", " gives "a, b".
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeVocabularyTerm(
    const std::string& text) {
  std::vector<std::string> warnings;
  std::string result = text;
  // Each grapheme cluster is classified by its first scalar, so a base letter followed by
  // combining marks counts as one letter.
  const auto characters = unicode::graphemes(text);
  auto classOf = [](const std::string& character) { return u_charType(unicode::firstScalar(character)); };

  bool hasControl = false;
  for (const auto& character : characters) {
    const auto type = classOf(character);
    // Format characters (Cf) count as control characters too.
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) hasControl = true;
  }
  if (hasControl) {
    warnings.push_back("contains control characters");
    result.clear();
    for (const auto& character : characters) {
      const auto first = unicode::firstScalar(character);
      // Keeps the plain space and everything that is neither white space nor a line break. The
      // control character itself stays: "a\tb c\x07" becomes "ab c\x07".
      if (first == 0x20 || !(u_isUWhiteSpace(first) || isLineBreak(first))) result += character;
    }
  }
  // The text is compared with its canonical form, so only marks that withoutDiacritics removes
  // make the two differ; "Café" warns, "Cafe" does not.
  if (unicode::withoutDiacritics(result) != unicode::canonical(result)) {
    warnings.push_back("contains diacritics - consider adding ASCII alias");
  }
  // The later checks run on the cleaned text, so "\t" becomes "" and raises only the control
  // warning, not "unusual characters".
  const auto kept = unicode::graphemes(result);
  bool hasDigit = false;
  bool hasUnusual = false;
  for (const auto& character : kept) {
    const auto first = unicode::firstScalar(character);
    const auto type = u_charType(first);
    if (type == U_DECIMAL_DIGIT_NUMBER) hasDigit = true;
    const bool letterOrMark = U_GET_GC_MASK(first) & (U_GC_L_MASK | U_GC_M_MASK);
    const bool horizontalSpace = type == U_SPACE_SEPARATOR || first == 0x09;
    // Only letters, marks, horizontal space (Zs or tab), hyphen and apostrophe are ordinary, so
    // digits also count as unusual: "GPT-4" gets both the numbers and the unusual warning.
    if (!letterOrMark && !horizontalSpace && first != '-' && first != '\'') hasUnusual = true;
  }
  if (hasDigit) warnings.push_back("contains numbers");
  if (hasUnusual) warnings.push_back("contains unusual characters");
  return {result, warnings};
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& path) {
  const AppLogger logger("CustomVocabulary");
  // JSON parse errors and fromJson type errors are not caught here; they leave load as they are.
  const CustomVocabularyConfig config = CustomVocabularyConfig::fromJson(nlohmann::json::parse(readFile(path)));
  CustomVocabularyContext context;
  context.alpha = config.alpha.value_or(ContextBiasingConstants::defaultAlpha);
  context.minCtcScore = config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore);
  context.minSimilarity = config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity);
  context.minCombinedConfidence =
      config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence);
  // When the file gives no minTermLength, the value is 3, matching the struct's default.
  context.minTermLength = config.minTermLength.value_or(3);
  for (const CustomVocabularyTerm& given : config.terms) {
    const auto [sanitized, warnings] = sanitizeVocabularyTerm(given.text());
    // Warnings are logged with the original, unsanitised text so the user can find the entry.
    if (!warnings.empty()) logger.warning("Term '" + given.text() + "': " + joined(warnings, ", "));
    if (sanitized.empty()) {
      logger.warning("Term '" + given.text() + "' is empty after sanitization, skipping");
      continue;
    }
    // Weight and both id lists are kept as given, while aliases are sanitised. Absent aliases
    // become an empty list, which keptAliases turns back into absent.
    context.terms.emplace_back(sanitized, given.weight, keptAliases(given.aliases.value_or(std::vector<std::string>{})),
                               given.tokenIds, given.ctcTokenIds);
  }
  return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& path) {
  const std::string text = readFile(path);
  // Validity is checked before splitting into scalars, so malformed bytes fail here with the file
  // name.
  if (!unicode::isValidUtf8(text)) throw std::runtime_error(path.string() + " is not UTF-8 text");
  // Lines end at any line break; CR LF is one break, and empty lines are dropped.
  std::vector<std::string> lines;
  std::string line;
  const auto scalars = unicode::scalars(text);
  for (size_t i = 0; i < scalars.size(); ++i) {
    if (isLineBreak(scalars[i])) {
      // A CR directly followed by LF is consumed as one break; a lone CR or LF is a break on its
      // own.
      if (scalars[i] == 0x0D && i + 1 < scalars.size() && scalars[i + 1] == 0x0A) ++i;
      // Empty lines are not stored. Whitespace-only lines are stored here and dropped after
      // trimming below.
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
    } else {
      line += unicode::fromScalar(scalars[i]);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));

  CustomVocabularyContext context;
  for (const auto& raw : lines) {
    const std::string entry = unicode::trimmed(raw);
    // A line is a comment only when "#" is its first character after trimming.
    if (entry.empty() || entry.starts_with("#")) continue;
    // Only the first colon splits the line, so "a: b: c, d ,, " gives term "a" and aliases "b: c"
    // and "d".
    const auto colon = entry.find(':');
    // ":gamma" yields an empty term text, which the sanitiser leaves empty, so the whole line is
    // skipped.
    std::string termText = colon == std::string::npos ? entry : unicode::trimmedHorizontal(entry.substr(0, colon));
    std::vector<std::string> aliases;
    if (colon != std::string::npos) {
      std::stringstream rest(entry.substr(colon + 1));
      for (std::string piece; std::getline(rest, piece, ',');) {
        piece = unicode::trimmedHorizontal(piece);
        if (!piece.empty()) aliases.push_back(piece);
      }
    }
    std::string sanitized = sanitizeVocabularyTerm(termText).first;
    if (sanitized.empty()) continue;
    // Every text-format term gets weight 10 and no token ids; the thresholds keep the struct
    // defaults.
    context.terms.emplace_back(std::move(sanitized), 10.0f, keptAliases(aliases));
  }
  return context;
}

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                         CtcModelVariant ctcVariant) {
  // Models are downloaded and loaded before the text file is read, so a missing text file is
  // reported only after the fetch.
  const std::filesystem::path modelFolder = CtcModels::download(std::nullopt, ctcVariant);
  CtcModels models = CtcModels::load(modelFolder, ctcVariant);
  const CustomVocabularyContext parsed = loadFromSimpleFormat(std::filesystem::path(path));
  // The tokenizer is loaded from the variant's default cache directory rather than the returned
  // modelFolder.
  const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
  return {parsed.withCtcTokenIds(*tokenizer), std::move(models)};
}

CustomVocabularyContext CustomVocabularyContext::withCtcTokenIds(const CtcTokenizer& tokenizer) const {
  // Thresholds are copied unchanged; only the terms are rebuilt.
  CustomVocabularyContext encoded{.terms = {},
                                  .alpha = alpha,
                                  .minCtcScore = minCtcScore,
                                  .minSimilarity = minSimilarity,
                                  .minCombinedConfidence = minCombinedConfidence,
                                  .minTermLength = minTermLength};
  encoded.terms.reserve(terms.size());
  for (const auto& term : terms) {
    // Only the term text is encoded; tokenIds becomes absent, and aliases are copied without ids.
    encoded.terms.emplace_back(term.text(), term.weight, term.aliases, std::nullopt, tokenizer.encode(term.text()));
  }
  return encoded;
}

}  // namespace VoxLattice
