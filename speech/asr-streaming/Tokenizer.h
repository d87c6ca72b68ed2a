#pragma once
// A streaming model's token vocabulary: a JSON object from token id (decimal member name)
// to token text, and the transcript text of a list of ids.
//
//   VoxLattice::Tokenizer tokenizer("/models/160ms/vocab.json");   // {"42": "\u2581hel", "7": "lo"}
//   tokenizer.decode(std::vector<int>{42, 7});                      // "hello"
//
// Not changed after construction: one tokenizer may be read from any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>

namespace VoxLattice {

class Tokenizer {
 public:
  // Reads the vocabulary file. A read error is a std::filesystem::filesystem_error; a
  // parse error is the JSON parser's; a top level other than an object of texts is
  // ASRError::processingFailed("Invalid vocabulary file <path>: ...").
  explicit Tokenizer(const std::filesystem::path& vocabPath);

  // Ids to text: the pieces of the ids in order (unknown ids contribute nothing), every
  // U+2581 a space, horizontal space trimmed at both ends.
  std::string decode(std::span<const int> ids) const;

  // The file's members as read, by member name.
  const std::map<std::string, std::string>& vocab() const { return vocab_; }
  // The members whose name is a decimal integer ("+" or "-" allowed) within 64 bits.
  // When several names denote one integer ("5", "+5", "05"), the first in the file wins.
  const std::map<std::int64_t, std::string>& idToToken() const { return idToToken_; }

 private:
  std::map<std::string, std::string> vocab_;
  std::map<std::int64_t, std::string> idToToken_;
};

}  // namespace VoxLattice
