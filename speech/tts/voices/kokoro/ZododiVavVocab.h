#pragma once
// The Kokoro phoneme vocabulary ("vocab.json": one phoneme character -> id) and the
// encoding of a phoneme string into the ids of the first synthesis stage.
//
//   auto vocab = ZododiVavVocab::load(folder / "vocab.json");
//   std::vector<std::int32_t> ids = vocab.encode("h\u0259lo\u028a");  // 0, ids..., 0

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice {

class ZododiVavVocab {
 public:
  // Keeps entries whose key is exactly one character and whose value is an integral
  // number within 32 bits; skips the others. Throws ZododiVavError vocabMissing,
  // vocabParseFailed ("expected top-level JSON object"), std::filesystem::filesystem_error
  // (read) or the JSON parser's error.
  static ZododiVavVocab load(const std::filesystem::path& file);

  explicit ZododiVavVocab(std::map<std::string, std::int32_t> map) : map_(std::move(map)) {}

  // 0, the id of every character the vocabulary has (others dropped), 0. Throws
  // ZododiVavError::phonemeSequenceTooLong when the text has more than 510 characters.
  std::vector<std::int32_t> encode(std::string_view phonemes) const;

  const std::map<std::string, std::int32_t>& map() const { return map_; }

 private:
  std::map<std::string, std::int32_t> map_;
};

}  // namespace VoxLattice
