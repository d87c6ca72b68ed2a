#pragma once
// The character tokenizer of the polyphone classifier: one vocabulary id per hanzi,
// framed by [CLS] and [SEP] and padded to a fixed length.
//
//   auto tokenizer = MandarinBertTokenizer::load(folder / "vocab.txt");
//   auto encoded = tokenizer.encode({"银", "行"}, MandarinBertTokenizer::defaultMaxLength);
//   encoded.inputIds;              // [CLS] 银 行 [SEP] [PAD] ... (512 ids)
//   encoded.tokenPositionForChar;  // {1, 2}
//
// "vocab.txt": one token per line, its id the 0-based line number.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace VoxLattice {

class MandarinBertTokenizer {
 public:
  static constexpr std::int64_t defaultMaxLength = 512;

  struct Encoded {
    std::vector<std::int32_t> inputIds;
    std::vector<std::int32_t> attentionMask;
    std::vector<std::int32_t> tokenTypeIds;
    // For each character kept, the position of its token in inputIds.
    std::vector<std::int64_t> tokenPositionForChar;

    bool operator==(const Encoded&) const = default;
  };

  class LoadError : public std::runtime_error {
   public:
    enum class Kind { missingSpecialToken, emptyVocab };
    // "BERT vocab is missing required special token '<token>'"
    static LoadError missingSpecialToken(const std::string& token);
    // "BERT vocab at <path> is empty"
    static LoadError emptyVocab(const std::filesystem::path& file);
    Kind kind() const { return kind_; }

   private:
    LoadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
  };

  // Looks up [CLS], [SEP], [PAD] and [UNK], in that order; throws LoadError for the
  // first one missing.
  explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab);
  // Reads the vocabulary: lines end at line feeds (one carriage return before one is
  // dropped), an empty last line is skipped, a later duplicate line wins. Throws
  // std::filesystem::filesystem_error (unreadable), std::runtime_error (not UTF-8 or
  // more lines than 32-bit ids) and LoadError.
  static MandarinBertTokenizer load(const std::filesystem::path& vocabFile);

  // Keeps the first maxLength - 2 characters (maxLength below 2 counts as 2); unknown
  // characters take [UNK]; pads to exactly maxLength ids.
  Encoded encode(const std::vector<std::string>& chars, std::int64_t maxLength) const;

  const std::unordered_map<std::string, std::int32_t>& vocab() const { return vocab_; }
  std::int32_t clsId() const { return clsId_; }
  std::int32_t sepId() const { return sepId_; }
  std::int32_t padId() const { return padId_; }
  std::int32_t unkId() const { return unkId_; }

 private:
  std::unordered_map<std::string, std::int32_t> vocab_;
  std::int32_t clsId_ = 0;
  std::int32_t sepId_ = 0;
  std::int32_t padId_ = 0;
  std::int32_t unkId_ = 0;
};

}  // namespace VoxLattice
