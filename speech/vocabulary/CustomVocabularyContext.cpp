#include "speech/vocabulary/CustomVocabularyContext.h"

#include <unicode/uchar.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "speech/foundation/AppLogger.h"
#include "speech/vocabulary/UnicodeText.h"

namespace VoxLattice {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in || std::filesystem::is_directory(path)) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool isLineBreak(std::int32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Sanitises each alias, keeping the non-empty results; absent when none is left.
std::optional<std::vector<std::string>> keptAliases(const std::vector<std::string>& aliases) {
  std::vector<std::string> kept;
  for (const auto& alias : aliases) {
    auto sanitized = CustomVocabularyContext::sanitizeVocabularyTerm(alias).first;
    if (!sanitized.empty()) kept.push_back(std::move(sanitized));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

template <typename T>
T valueOr(const nlohmann::json& root, const char* key, T fallback) {
  const auto it = root.find(key);
  if (it == root.end() || it->is_null()) return fallback;
  if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be an integer", &*it);
  } else {
    if (!it->is_number()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be a number", &*it);
  }
  return it->get<T>();
}

}  // namespace

std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeVocabularyTerm(
    const std::string& text) {
  std::vector<std::string> warnings;
  std::string result = text;
  const auto characters = unicode::graphemes(text);
  auto classOf = [](const std::string& character) { return u_charType(unicode::firstScalar(character)); };

  bool hasControl = false;
  for (const auto& character : characters) {
    const auto type = classOf(character);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) hasControl = true;
  }
  if (hasControl) {
    warnings.push_back("contains control characters");
    result.clear();
    for (const auto& character : characters) {
      const auto first = unicode::firstScalar(character);
      if (first == 0x20 || !(u_isUWhiteSpace(first) || isLineBreak(first))) result += character;
    }
  }
  if (unicode::withoutDiacritics(result) != unicode::canonical(result)) {
    warnings.push_back("contains diacritics - consider adding ASCII alias");
  }
  const auto kept = unicode::graphemes(result);
  bool hasDigit = false;
  bool hasUnusual = false;
  for (const auto& character : kept) {
    const auto first = unicode::firstScalar(character);
    const auto type = u_charType(first);
    if (type == U_DECIMAL_DIGIT_NUMBER) hasDigit = true;
    const bool letterOrMark = U_GET_GC_MASK(first) & (U_GC_L_MASK | U_GC_M_MASK);
    const bool horizontalSpace = type == U_SPACE_SEPARATOR || first == 0x09;
    if (!letterOrMark && !horizontalSpace && first != '-' && first != '\'') hasUnusual = true;
  }
  if (hasDigit) warnings.push_back("contains numbers");
  if (hasUnusual) warnings.push_back("contains unusual characters");
  return {result, warnings};
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& path) {
  const AppLogger logger("CustomVocabulary");
  const nlohmann::json root = nlohmann::json::parse(readFile(path));
  if (!root.is_object()) throw nlohmann::json::type_error::create(302, "a vocabulary must be an object", &root);
  CustomVocabularyContext context;
  context.alpha = valueOr(root, "alpha", ContextBiasingConstants::defaultAlpha);
  context.minCtcScore = valueOr(root, "minCtcScore", ContextBiasingConstants::defaultMinVocabCtcScore);
  context.minSimilarity = valueOr(root, "minSimilarity", ContextBiasingConstants::defaultMinSimilarity);
  context.minCombinedConfidence =
      valueOr(root, "minCombinedConfidence", ContextBiasingConstants::defaultMinCombinedConfidence);
  context.minTermLength = valueOr<std::int64_t>(root, "minTermLength", 3);
  const auto& terms = root.at("terms");
  if (!terms.is_array()) throw nlohmann::json::type_error::create(302, "terms must be an array", &terms);
  for (const auto& object : terms) {
    const CustomVocabularyTerm given = CustomVocabularyTerm::fromJson(object);
    const auto [sanitized, warnings] = sanitizeVocabularyTerm(given.text());
    if (!warnings.empty()) logger.warning("Term '" + given.text() + "': " + joined(warnings, ", "));
    if (sanitized.empty()) {
      logger.warning("Term '" + given.text() + "' is empty after sanitization, skipping");
      continue;
    }
    context.terms.emplace_back(sanitized, given.weight, keptAliases(given.aliases.value_or(std::vector<std::string>{})),
                               given.tokenIds, given.ctcTokenIds);
  }
  return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& path) {
  const std::string text = readFile(path);
  if (!unicode::isValidUtf8(text)) throw std::runtime_error(path.string() + " is not UTF-8 text");
  // Lines end at any line break; CR LF is one break, and empty lines are dropped.
  std::vector<std::string> lines;
  std::string line;
  const auto scalars = unicode::scalars(text);
  for (size_t i = 0; i < scalars.size(); ++i) {
    if (isLineBreak(scalars[i])) {
      if (scalars[i] == 0x0D && i + 1 < scalars.size() && scalars[i + 1] == 0x0A) ++i;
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
    if (entry.empty() || entry.starts_with("#")) continue;
    const auto colon = entry.find(':');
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
    context.terms.emplace_back(std::move(sanitized), 10.0f, keptAliases(aliases));
  }
  return context;
}

}  // namespace VoxLattice
