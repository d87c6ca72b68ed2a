/*
 * Turns joined token pieces into transcript text. replaceWordMarks turns each word-start mark into
 * a space; then trimHorizontalSpace strips leading and trailing horizontal space by matching a
 * fixed list of UTF-8 separator encodings at each end. Only the ends are touched, so inner runs of
 * spaces and any line breaks survive.
 */
#include "speech/asr/TokenText.h"

#include <cstring>
#include <string_view>
#include <utility>

namespace VoxLattice {

namespace {

// Horizontal white space: the space separators and the tab. Line breaks are kept.
std::size_t horizontalSpaceLength(const std::string& text, std::size_t at, bool backwards) {
  // UTF-8 forms of U+0020, U+0009, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000.
  static const char* const kSpaces[] = {" ",
                                        "\t",
                                        "\xC2\xA0",
                                        "\xE1\x9A\x80",
                                        "\xE2\x80\x80",
                                        "\xE2\x80\x81",
                                        "\xE2\x80\x82",
                                        "\xE2\x80\x83",
                                        "\xE2\x80\x84",
                                        "\xE2\x80\x85",
                                        "\xE2\x80\x86",
                                        "\xE2\x80\x87",
                                        "\xE2\x80\x88",
                                        "\xE2\x80\x89",
                                        "\xE2\x80\x8A",
                                        "\xE2\x80\xAF",
                                        "\xE2\x81\x9F",
                                        "\xE3\x80\x80"};
  for (const char* space : kSpaces) {
    const std::size_t n = std::strlen(space);
    if (!backwards && text.compare(at, n, space) == 0) return n;
    // The at >= n guard keeps at - n from wrapping below zero near the start of the text.
    if (backwards && at >= n && text.compare(at - n, n, space) == 0) return n;
  }
  return 0;
}

}  // namespace

std::string trimHorizontalSpace(const std::string& text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = horizontalSpaceLength(text, begin, false);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Stopping at begin keeps the two scans from crossing; text made only of space trims to "".
  while (end > begin) {
    const std::size_t n = horizontalSpaceLength(text, end, true);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string replaceWordMarks(std::string text) {
  static constexpr std::string_view kMark = "\u2581";
  // With no mark present, the moved-in text is returned as it is, without building a copy.
  if (text.find(kMark) == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, from)) {
    out.append(text, from, at - from);
    // "▁hello▁world" becomes " hello world"; the leading space is left for trimming.
    out.push_back(' ');
    from = at + kMark.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string tokenPiecesToText(std::string joinedPieces) {
  // Marks become spaces first, so a leading mark is trimmed away with the rest of the edge space.
  return trimHorizontalSpace(replaceWordMarks(std::move(joinedPieces)));
}

}  // namespace VoxLattice
