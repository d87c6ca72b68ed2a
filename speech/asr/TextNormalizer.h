#pragma once
// Inverse text normalisation of recognised text (spoken forms to written forms) through an
// optional native normaliser component already loaded into the process. The component is
// found by name in the process's own symbol namespace when an instance is made; without it
// every operation hands its input back unchanged.
//
//   const TextNormalizer& itn = TextNormalizer::shared();
//   if (itn.isNativeAvailable()) text = itn.normalizeSentence(text);
//   ASRResult written = itn.normalize(result);
//
// The component's C interface (NUL-terminated UTF-8 texts):
//   char* nemo_normalize(const char*);                       required
//   void nemo_free_string(char*);                            required
//   const char* nemo_version(void);                          required
//   char* nemo_normalize_sentence(const char*);
//   char* nemo_normalize_sentence_with_max_span(const char*, uint32_t);
//   void nemo_add_rule(const char* spoken, const char* written);
//   int32_t nemo_remove_rule(const char* spoken);
//   void nemo_clear_rules(void);
//   uint32_t nemo_rule_count(void);
// Returned texts of the normalising functions are released with nemo_free_string. The class
// takes no lock: whether the component may be called from several threads is its matter.

#include <cstdint>
#include <optional>
#include <string>

#include "speech/asr/ASRResult.h"

namespace VoxLattice {

class TextNormalizer {
 public:
  // The process-wide instance, bound on first use (a component loaded later is not seen).
  static const TextNormalizer& shared();
  // Binds the component as the process has it now.
  TextNormalizer();

  bool isNativeAvailable() const { return isNativeAvailable_; }

  // The text through nemo_normalize; unchanged without the component or on a null result.
  std::string normalize(const std::string& text) const;
  // Ambiguous punctuation words settled first, then the sentence function (else
  // nemo_normalize); the filtered text when neither answers.
  std::string normalizeSentence(const std::string& text) const;
  // As above, preferring the sentence function with a maximum span in tokens.
  std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const;
  // The result with its text sentence-normalised; unchanged (metrics included) when the text
  // stays the same, otherwise without performance metrics.
  ASRResult normalize(const ASRResult& result) const;

  void addRule(const std::string& spoken, const std::string& written) const;
  bool removeRule(const std::string& spoken) const;
  void clearRules() const;
  std::int64_t ruleCount() const;
  std::optional<std::string> version() const;

 private:
  using NormalizeFn = char* (*)(const char*);
  using NormalizeSpanFn = char* (*)(const char*, std::uint32_t);
  using FreeFn = void (*)(char*);
  using AddRuleFn = void (*)(const char*, const char*);
  using RemoveRuleFn = std::int32_t (*)(const char*);
  using VoidFn = void (*)();
  using CountFn = std::uint32_t (*)();
  using VersionFn = const char* (*)();

  std::string callNormalizeSentence(const std::string& text) const;
  std::string callNormalizeSentenceWithMaxSpan(const std::string& text, std::uint32_t maxSpanTokens) const;
  // Words naming punctuation signs: when one occurs, runs of spaces collapse to one.
  static std::string filterAmbiguousWords(const std::string& text);
  // The owned result of a normalising function as text (invalid UTF-8 repaired), freed.
  std::string take(char* result, const std::string& fallback) const;

  bool isNativeAvailable_ = false;
  NormalizeFn nemoNormalize_ = nullptr;
  NormalizeFn nemoNormalizeSentence_ = nullptr;
  NormalizeSpanFn nemoNormalizeSentenceMaxSpan_ = nullptr;
  FreeFn nemoFreeString_ = nullptr;
  AddRuleFn nemoAddRule_ = nullptr;
  RemoveRuleFn nemoRemoveRule_ = nullptr;
  VoidFn nemoClearRules_ = nullptr;
  CountFn nemoRuleCount_ = nullptr;
  VersionFn nemoVersion_ = nullptr;
};

}  // namespace VoxLattice
