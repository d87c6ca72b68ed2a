#pragma once
// The pronunciation dictionary of the Mandarin text path: the pinyin readings of single
// hanzi and the per-character pinyin of multi-character words, read from two compact
// binary files and only read afterwards.
//
//   auto dict = MandarinPinyinDict::load(dir / "pinyin_single.bin", dir / "pinyin_phrases.bin");
//   dict.singles().at(0x4E2D);   // {"zhōng", "zhòng"}
//   dict.phrases().at("中国");    // {"zhōng", "guó"}
//
// "pinyin_single.bin": records back to back, no header: u32 scalar value (little-endian),
// u8 count n, then n readings of u8 byte length + UTF-8 text.
// "pinyin_phrases.bin": records back to back: u16 phrase byte length P (little-endian),
// P bytes of UTF-8 phrase, u8 count n, then n syllables of u8 byte length + UTF-8 text.
// A later record for the same key replaces an earlier one. Readings are kept exactly as
// the files hold them; keys are compared byte for byte.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace VoxLattice {

class MandarinPinyinDict {
 public:
  using PhraseTable = std::unordered_map<std::string, std::vector<std::string>>;
  using SingleTable = std::unordered_map<std::uint32_t, std::vector<std::string>>;

  // A structural fault in one of the files: "Mandarin G2P dict " + part + " is truncated".
  class LoadError : public std::runtime_error {
   public:
    enum class Kind { truncated };
    static LoadError truncated(const std::string& part);
    Kind kind() const { return Kind::truncated; }
    // Where the file broke: "singles", "singles pinyin", "phrases payload", ...
    const std::string& part() const { return part_; }

   private:
    explicit LoadError(const std::string& part);
    std::string part_;
  };

  // maxPhraseCharCount is the character count of the longest phrase key, at least 1.
  MandarinPinyinDict(PhraseTable phrases, SingleTable singles);

  // Throws LoadError; a partly parsed table is never returned.
  static SingleTable parseSingles(std::span<const std::uint8_t> data);
  static PhraseTable parsePhrases(std::span<const std::uint8_t> data);
  // Reads and parses the singles file, then the phrases file. Throws the file system's
  // error (std::filesystem::filesystem_error) or LoadError, whichever comes first.
  static MandarinPinyinDict load(const std::filesystem::path& singlesPath, const std::filesystem::path& phrasesPath);

  // Phrase (hanzi word) -> one pinyin text per character, in reading order.
  const PhraseTable& phrases() const { return phrases_; }
  // Scalar value of one hanzi -> its readings, in file order.
  const SingleTable& singles() const { return singles_; }
  // User-perceived characters of the longest phrase key; 1 for an empty table.
  std::int64_t maxPhraseCharCount() const { return maxPhraseCharCount_; }

 private:
  MandarinPinyinDict(PhraseTable phrases, SingleTable singles, std::int64_t maxPhraseCharCount);

  PhraseTable phrases_;
  SingleTable singles_;
  std::int64_t maxPhraseCharCount_ = 1;
};

}  // namespace VoxLattice
