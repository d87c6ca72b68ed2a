#pragma once
// Unicode helpers of the SSML code, on ICU. Text is UTF-8; positions are byte offsets.
// Grapheme clusters, the scalar walk, blank trimming and case mapping come from TtsText.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice::internal {

struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;  // exclusive
};

// A text for ICU's UTF-16 matching, with the way back to byte offsets of the original.
class Utf16Text {
 public:
  explicit Utf16Text(std::string_view utf8);
  ~Utf16Text();
  Utf16Text(const Utf16Text&) = delete;
  Utf16Text& operator=(const Utf16Text&) = delete;

  // The byte offset of a UTF-16 position; absent inside a surrogate pair or out of range.
  std::optional<std::size_t> byteOffset(std::int64_t utf16Index) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One compiled ICU expression, shared read-only between threads.
class IcuRegex {
 public:
  // Throws std::logic_error when the pattern does not compile (a constant of ours).
  IcuRegex(std::string_view pattern, bool caseInsensitive);
  ~IcuRegex();
  IcuRegex(const IcuRegex&) = delete;
  IcuRegex& operator=(const IcuRegex&) = delete;

  // Group 0 (the whole match) and every capture group of each match, in order; a group
  // that took no part, or whose ends fall inside a surrogate pair, is absent.
  using Match = std::vector<std::optional<ByteRange>>;
  std::vector<Match> findAll(const Utf16Text& text) const;
  std::optional<Match> findFirst(const Utf16Text& text) const;

 private:
  std::vector<Match> find(const Utf16Text& text, bool firstOnly) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Each Unicode scalar as its own UTF-8 text (an invalid byte becomes U+FFFD).
std::vector<std::string> scalarTexts(std::string_view text);
// The first Unicode scalar; -1 for an empty text or an invalid first byte.
std::int32_t firstScalar(std::string_view text);

// Character classes of a whole user-perceived character, by its first scalar.
bool isLetter(std::string_view character);  // Alphabetic
bool isNumber(std::string_view character);  // any numeric type
// Any scalar with Emoji or Emoji_Presentation.
bool isEmojiCharacter(std::string_view character);

// A signed 64-bit decimal integer: an optional "+" or "-", then ASCII digits only.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace VoxLattice::internal
