#pragma once
// The label space of the polyphone classifier: every reading (a bopomofo label) that
// the model scores, and for each polyphonic hanzi the labels it may take. Read from
// "POLYPHONIC_CHARS.txt", one hanzi, a tab or blank and one reading per line.
//
//   auto catalog = MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt");
//   catalog.candidates("行");                       // e.g. {3, 7}: indices into labels()
//   MandarinPolyphoneCatalog::toneDigitForm("ㄏㄤˊ");  // "ㄏㄤ2"
//
// Labels are sorted by their Unicode scalar values; a label's position is its class
// index in the model's scores.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace VoxLattice {

class MandarinPolyphoneCatalog {
 public:
  // "POLYPHONIC_CHARS.txt parse error: " + detail.
  class LoadError : public std::runtime_error {
   public:
    enum class Kind { malformed };
    static LoadError malformed(const std::string& detail);
    Kind kind() const { return Kind::malformed; }
    const std::string& detail() const { return detail_; }

   private:
    explicit LoadError(const std::string& detail);
    std::string detail_;
  };

  // Parses the file text; throws LoadError at the first bad line. Lines end at carriage
  // returns and line feeds; blank lines and lines starting with "#" are skipped.
  explicit MandarinPolyphoneCatalog(std::string_view text);
  // Throws std::filesystem::filesystem_error (unreadable), LoadError (not UTF-8, or
  // malformed).
  static MandarinPolyphoneCatalog load(const std::filesystem::path& file);

  // The characters of the file, once each, in order of first appearance.
  const std::vector<std::string>& chars() const { return chars_; }
  // The distinct labels in ascending scalar order.
  const std::vector<std::string>& labels() const { return labels_; }
  // Character -> indices into labels(), distinct, in file order.
  const std::unordered_map<std::string, std::vector<std::int64_t>>& candidatesByChar() const {
    return candidatesByChar_;
  }
  // Character -> its position in chars().
  const std::unordered_map<std::string, std::int64_t>& charIndex() const { return charIndex_; }

  // Null when the character is not listed.
  const std::vector<std::int64_t>* candidates(const std::string& character) const;
  std::optional<std::string> bopomofo(std::int64_t label) const;
  // The label in tone-digit form (toneDigitForm).
  std::optional<std::string> bopomofoDigitForm(std::int64_t label) const;

  // A trailing ˊ ˇ ˋ ˙ becomes 2, 3, 4, 5; any other label gets 1 appended. An empty
  // label stays empty.
  static std::string toneDigitForm(std::string_view label);

 private:
  std::vector<std::string> chars_;
  std::vector<std::string> labels_;
  std::unordered_map<std::string, std::vector<std::int64_t>> candidatesByChar_;
  std::unordered_map<std::string, std::int64_t> charIndex_;
};

}  // namespace VoxLattice
