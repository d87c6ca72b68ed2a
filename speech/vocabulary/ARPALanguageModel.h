#pragma once
// A word-level bigram language model read from an ARPA back-off file. Probabilities are
// kept and returned as natural logarithms (the file's base-10 values are converted);
// orders above two are read past.
//
//   auto lm = VoxLattice::ARPALanguageModel::load("/models/words.arpa");
//   float s = lm.score("meeting", "the");  // bigram, or back-off + unigram

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace VoxLattice {

class ARPAError : public std::runtime_error {
 public:
  enum class Kind { cannotOpen, invalidText };
  // "Cannot open ARPA file: <path>"
  static ARPAError cannotOpen(const std::string& path);
  // "Invalid ARPA file: <path>, line <n>: <detail>"
  static ARPAError invalidText(const std::string& path, long line, const std::string& detail);
  Kind kind() const { return kind_; }

 private:
  ARPAError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

class ARPALanguageModel {
 public:
  struct Entry {
    float logProb = 0;  // natural log
    float backoff = 0;  // natural log; 0 when the line has none
  };

  static constexpr float log10ToNat = 2.3025851f;
  static constexpr float unkLogProb = -23.026f;

  // Reads the "\1-grams:" and "\2-grams:" sections. Fields are separated by tabs or
  // spaces. A line whose probability is not a number is skipped with a warning.
  // Throws ARPAError when the file cannot be opened or is not UTF-8 text.
  static ARPALanguageModel load(const std::filesystem::path& path);

  // log P(word | prev): the bigram when known, else the back-off of `prev` (when known)
  // plus the unigram of `word`, or unkLogProb for an unknown word.
  float score(const std::string& word, const std::optional<std::string>& prev = std::nullopt) const;

  // Words are keys in canonical composed form, so two spellings of one word meet.
  std::unordered_map<std::string, Entry> unigrams;
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;
};

}  // namespace VoxLattice
