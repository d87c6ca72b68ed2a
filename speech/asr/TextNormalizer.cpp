/*
 * Wraps native text-normalisation functions, found by symbol name in the running process, and
 * returns the input unchanged when they are absent. The shared instance looks the symbols up once,
 * at construction. The native path is enabled only when normalize, free and version all resolve;
 * the sentence, max-span and rule functions are each optional and checked before every call. Every
 * returned native string passes through take, which repairs invalid UTF-8 and releases the buffer
 * with the native free function. Sentence-level calls first rejoin the text with single spaces
 * when it contains one of a fixed list of words.
 */
#include "speech/asr/TextNormalizer.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace VoxLattice {

namespace {

// Casts dlsym's result to the function type; the result is null when the symbol is not found.
template <class Fn>
Fn lookUp(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    // ASCII bytes are copied as they are.
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Lead bytes C2–DF start 2-byte sequences, E0–EF 3-byte and F0–F4 4-byte ones; C0, C1, F5–FF
    // and stray continuation bytes leave length 0 and are invalid.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      minimum = 0x10000;
    }
    // A sequence cut off by the end of the input is invalid.
    bool valid = length > 0 && i + length <= bytes.size();
    // Keeps the lead byte's payload bits: 5 for a 2-byte lead, 4 for a 3-byte lead and 3 for a
    // 4-byte lead.
    std::uint32_t code = length == 2 ? c & 0x1Fu : length == 3 ? c & 0x0Fu : c & 0x07u;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and UTF-16
    // surrogates.
    valid = valid && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // Only the lead byte is replaced and skipped, so the bytes after it are examined afresh; C3
      // followed by 'A' gives U+FFFD and then 'A'.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Compared after lowercasing, so "Period" and "DOT" also match.
constexpr std::array<std::string_view, 9> kAmbiguousWords = {"period", "dash", "colon", "pipe",   "slash",
                                                             "dot",    "plus", "hash",  "percent"};

}  // namespace

const TextNormalizer& TextNormalizer::shared() {
  // A function-local static, built once on first use; C++ makes that initialisation thread-safe.
  static const TextNormalizer instance;
  return instance;
}

TextNormalizer::TextNormalizer() {
  // The program's own namespace: the executable and every library loaded with global
  // symbols. Closing the handle unloads nothing: it names what is loaded already.
  void* self = ::dlopen(nullptr, RTLD_NOW);
  // Without a process handle, no symbol is looked up.
  if (self == nullptr) return;
  const auto normalize = lookUp<NormalizeFn>(self, "nemo_normalize");
  const auto freeString = lookUp<FreeFn>(self, "nemo_free_string");
  const auto version = lookUp<VersionFn>(self, "nemo_version");
  // The three core functions are all-or-nothing: if any one is missing, none is kept.
  if (normalize == nullptr || freeString == nullptr || version == nullptr) {
    ::dlclose(self);
    return;
  }
  nemoNormalize_ = normalize;
  nemoFreeString_ = freeString;
  nemoVersion_ = version;
  // Each optional symbol may be null on its own; every caller checks its own pointer.
  nemoNormalizeSentence_ = lookUp<NormalizeFn>(self, "nemo_normalize_sentence");
  nemoNormalizeSentenceMaxSpan_ = lookUp<NormalizeSpanFn>(self, "nemo_normalize_sentence_with_max_span");
  nemoAddRule_ = lookUp<AddRuleFn>(self, "nemo_add_rule");
  nemoRemoveRule_ = lookUp<RemoveRuleFn>(self, "nemo_remove_rule");
  nemoClearRules_ = lookUp<VoidFn>(self, "nemo_clear_rules");
  nemoRuleCount_ = lookUp<CountFn>(self, "nemo_rule_count");
  isNativeAvailable_ = true;
  ::dlclose(self);
}

// A null result is a native failure and yields the fallback, which callers pass as their input.
// Otherwise the text is copied with UTF-8 repair before the native buffer is freed, so the
// returned string holds no native memory.
std::string TextNormalizer::take(char* result, const std::string& fallback) const {
  if (result == nullptr) return fallback;
  std::string text = repairUtf8(result);
  nemoFreeString_(result);
  return text;
}

std::string TextNormalizer::normalize(const std::string& text) const {
  // Unlike normalizeSentence, this path applies no word filter.
  if (!isNativeAvailable_ || nemoNormalize_ == nullptr || nemoFreeString_ == nullptr) return text;
  return take(nemoNormalize_(text.c_str()), text);
}

// Prefers the sentence function and falls back to plain normalize; only the fallback also requires
// isNativeAvailable_.
std::string TextNormalizer::callNormalizeSentence(const std::string& text) const {
  if (nemoNormalizeSentence_ != nullptr && nemoFreeString_ != nullptr)
    return take(nemoNormalizeSentence_(text.c_str()), text);
  if (isNativeAvailable_ && nemoNormalize_ != nullptr && nemoFreeString_ != nullptr)
    return take(nemoNormalize_(text.c_str()), text);
  return text;
}

std::string TextNormalizer::callNormalizeSentenceWithMaxSpan(const std::string& text,
                                                             std::uint32_t maxSpanTokens) const {
  // Without the max-span function, the span limit is dropped and the sentence path is used.
  if (nemoNormalizeSentenceMaxSpan_ != nullptr && nemoFreeString_ != nullptr)
    return take(nemoNormalizeSentenceMaxSpan_(text.c_str(), maxSpanTokens), text);
  return callNormalizeSentence(text);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
  if (!isNativeAvailable_) return text;
  return callNormalizeSentence(filterAmbiguousWords(text));
}

std::string TextNormalizer::normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const {
  if (!isNativeAvailable_) return text;
  return callNormalizeSentenceWithMaxSpan(filterAmbiguousWords(text), maxSpanTokens);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
  // The word filter runs only on the native path.
  const std::string text = isNativeAvailable_ ? callNormalizeSentence(filterAmbiguousWords(result.text)) : result.text;
  // An unchanged text returns the original result with its metrics intact; a changed text gets a
  // copy with performanceMetrics cleared.
  if (text == result.text) return result;
  ASRResult normalized = result;
  normalized.text = text;
  normalized.performanceMetrics.reset();
  return normalized;
}

// Splits on single spaces only and drops empty pieces. "a  dot b " contains "dot" and becomes "a
// dot b", while "a  b " has no listed word and is returned as it is.
std::string TextNormalizer::filterAmbiguousWords(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t next = text.find(' ', at);
    const std::size_t end = next == std::string::npos ? text.size() : next;
    if (end > at) pieces.push_back(text.substr(at, end - at));
    // Stepping past the space; after the last piece, end + 1 passes the size and ends the loop.
    at = end + 1;
  }
  const bool ambiguous = std::any_of(pieces.begin(), pieces.end(), [](const std::string& piece) {
    std::string lower = piece;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(kAmbiguousWords.begin(), kAmbiguousWords.end(), lower) != kAmbiguousWords.end();
  });
  if (!ambiguous) return text;
  std::string joined;
  for (const std::string& piece : pieces) joined += (joined.empty() ? "" : " ") + piece;
  return joined;
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
  if (nemoAddRule_ != nullptr) nemoAddRule_(spoken.c_str(), written.c_str());
}

bool TextNormalizer::removeRule(const std::string& spoken) const {
  // False when the function is missing or reports 0.
  return nemoRemoveRule_ != nullptr && nemoRemoveRule_(spoken.c_str()) != 0;
}

void TextNormalizer::clearRules() const {
  if (nemoClearRules_ != nullptr) nemoClearRules_();
}

// 0 when the count function is missing.
std::int64_t TextNormalizer::ruleCount() const { return nemoRuleCount_ != nullptr ? nemoRuleCount_() : 0; }

std::optional<std::string> TextNormalizer::version() const {
  if (!isNativeAvailable_ || nemoVersion_ == nullptr) return std::nullopt;
  // A null version string gives nullopt; otherwise the result is a UTF-8-repaired copy.
  const char* text = nemoVersion_();
  if (text == nullptr) return std::nullopt;
  return repairUtf8(text);
}

}  // namespace VoxLattice
