#pragma once
// Byte-pair-encoding tokenizer read from a "tokenizer.json" file, and the CTC
// tokenizer that owns one. Text is lower-cased, NFKC-composed, spaces become the
// word-start mark U+2581 (with one in front), and merges apply by rank.
//
//   auto tokenizer = CtcTokenizer::load("/models/parakeet-ctc-110m-coreml");
//   std::vector<std::int64_t> ids = tokenizer->encode("Quorvalen meeting");

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace VoxLattice {

class BpeTokenizerError : public std::runtime_error {
 public:
  enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
  BpeTokenizerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class BpeTokenizer {
 public:
  // Reads <folder>/tokenizer.json. Throws BpeTokenizerError, or nlohmann's parse error
  // for text that is not JSON.
  static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

  // One id per final symbol; never empty. `addSpecialTokens` changes nothing.
  std::vector<std::int64_t> encode(const std::string& text, bool addSpecialTokens = false) const;

  std::unordered_map<std::string, std::int64_t> vocab;
  std::vector<std::pair<std::string, std::string>> merges;  // rank = position
  std::unordered_map<std::string, std::int64_t> addedTokens;

 private:
  // The rank of each pair: the position of its first rule (keys in canonical form).
  std::map<std::pair<std::string, std::string>, size_t> ranks_;
};

class CtcTokenizerError : public std::runtime_error {
 public:
  enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
  CtcTokenizerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

  // "Missing required file '<name>' in <folder>", for callers that check a folder's files.
  static CtcTokenizerError missingFile(const std::string& name, const std::filesystem::path& folder) {
    return CtcTokenizerError(Kind::missingFile, "Missing required file '" + name + "' in " + folder.string());
  }

 private:
  Kind kind_;
};

class CtcTokenizer {
 public:
  // Throws CtcTokenizerError: tokenizerNotFound, or initializationFailed wrapping any
  // failure of the file itself.
  static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);
  // From the 110M CTC model's folder under the default models folder.
  static std::shared_ptr<const CtcTokenizer> load();
  // <data home>/VoxLattice/Models/parakeet-ctc-110m-coreml; throws
  // applicationSupportNotFound when neither XDG_DATA_HOME nor HOME is set.
  static std::filesystem::path defaultModelDirectory();

  std::vector<std::int64_t> encode(const std::string& text) const { return bpeTokenizer_->encode(text); }

 private:
  explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpe) : bpeTokenizer_(std::move(bpe)) {}
  std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace VoxLattice
