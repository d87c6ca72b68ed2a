#pragma once
// One Kokoro voice: 510 rows of 256 style values (a raw little-endian float32 file of
// 522,240 bytes), one row per phoneme count; each row is 128 timbre values then 128
// prosody values.
//
//   auto pack = ZododiVavVoicePack::load(folder / "af_heart.bin");
//   auto style = pack.slice(phonemeCharacters);  // style.styleS, style.styleTimbre

#include <cstdint>
#include <filesystem>
#include <vector>

namespace VoxLattice {

class ZododiVavVoicePack {
 public:
  struct Style {
    std::vector<float> styleS;       // 128 prosody values
    std::vector<float> styleTimbre;  // 128 timbre values
  };

  // Throws ZododiVavError voicePackMissing, invalidVoicePack (a size that is not a
  // multiple of 4, or not 130,560 values) or std::filesystem::filesystem_error.
  static ZododiVavVoicePack load(const std::filesystem::path& file);

  // Throws ZododiVavError::invalidVoicePack unless there are exactly 130,560 values.
  explicit ZododiVavVoicePack(std::vector<float> storage);

  // The row for `count` phoneme characters: count - 1, limited to 0 ... 509.
  Style slice(std::int64_t count) const;

  const std::vector<float>& storage() const { return storage_; }

 private:
  std::vector<float> storage_;
};

}  // namespace VoxLattice
