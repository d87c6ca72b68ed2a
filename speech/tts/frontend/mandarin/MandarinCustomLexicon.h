#pragma once
// The user's own Mandarin pronunciations: a word mapped to pinyin syllables (with tone
// digits, joining erhua and tone sandhi) and pieces of bopomofo in the voice's symbols
// (copied to the output as they are). Every token is checked when the lexicon is built.
//
//   auto lexicon = MandarinCustomLexicon::parse("# comment\n行长 hang2 zhang3\n银行 @ㄧ阴2ㄏㄤ2\n");
//   lexicon.longestMatch(chars, 0);  // the longest word starting at chars[0], if any
//
// File format: one word per line, then its tokens, separated by white space; blank lines
// and lines starting with "#" are skipped. Words are compared in composed form (NFC).
// All failures are ZododiVavError::inputProcessingFailed, except file read errors.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/tts/frontend/mandarin/MandarinPinyinNormalizer.h"

namespace VoxLattice {

class MandarinCustomLexicon {
 public:
  struct Token {
    enum class Kind { syllable, bopomofo };
    Kind kind = Kind::syllable;
    MandarinPinyinNormalizer::Syllable syllable;  // syllable only
    std::string bopomofo;                         // bopomofo only

    static Token makeSyllable(MandarinPinyinNormalizer::Syllable value) {
      return {Kind::syllable, std::move(value), {}};
    }
    static Token makeBopomofo(std::string text) { return {Kind::bopomofo, {}, std::move(text)}; }
    bool operator==(const Token&) const = default;
  };

  using Entries = std::map<std::string, std::vector<Token>>;

  struct Match {
    std::int64_t length = 0;  // characters matched
    const std::vector<Token>* tokens = nullptr;
  };

  static const MandarinCustomLexicon& empty();

  MandarinCustomLexicon() = default;
  // Stores the entries as they are (words in composed form); no checks.
  explicit MandarinCustomLexicon(Entries entries);
  // Checks and converts every token text: "@" and bopomofo symbols, or pinyin with a
  // tone digit that the bopomofo tables can write.
  static MandarinCustomLexicon fromTokenTexts(const std::map<std::string, std::vector<std::string>>& entries);

  // Reads a UTF-8 file and parses it; read errors pass unchanged.
  static MandarinCustomLexicon load(const std::filesystem::path& file);
  // Lines end at line feeds; one carriage return at a line's end is dropped.
  static MandarinCustomLexicon parse(std::string_view text);

  std::int64_t count() const { return static_cast<std::int64_t>(entries_.size()); }
  bool isEmpty() const { return entries_.empty(); }
  const Entries& entries() const { return entries_; }
  // Characters (user-perceived) of the longest word; 0 without entries.
  std::int64_t maxKeyCharCount() const { return maxKeyCharCount_; }

  // The longest word that starts at chars[from]; the pointer stays valid while this
  // lexicon lives unchanged.
  std::optional<Match> longestMatch(const std::vector<std::string>& chars, std::size_t from) const;
  // Both lexicons' entries; `other` wins for a word both hold.
  MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

  bool operator==(const MandarinCustomLexicon&) const = default;

 private:
  Entries entries_;
  std::int64_t maxKeyCharCount_ = 0;
};

}  // namespace VoxLattice
