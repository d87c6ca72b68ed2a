/*
 * Parses the two binary pinyin files into hash tables and builds the dictionary from them. Every
 * field is bounds-checked before it is read, and every text is checked as UTF-8. Any failure
 * throws LoadError naming the part of the layout that broke. Records are assigned into the tables,
 * so a later record for the same key replaces an earlier one. load computes the longest phrase
 * length while parsing and passes it to the private constructor; the public constructor rescans
 * the keys instead.
 */
#include "speech/tts/frontend/mandarin/MandarinPinyinDict.h"

#include <algorithm>
#include <string_view>

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/frontend/mandarin/internal/MandarinText.h"

namespace VoxLattice {
namespace {

// Views the bytes without copying, so the view is valid only while data is alive. Callers must
// already have checked that pos + length fits in data.
std::string_view bytesAt(std::span<const std::uint8_t> data, size_t pos, size_t length) {
  return std::string_view(reinterpret_cast<const char*>(data.data()) + pos, length);
}

// One list of length-prefixed texts starting at pos; failures name prefix + " pinyin...".
std::vector<std::string> readTexts(std::span<const std::uint8_t> data, size_t& pos, unsigned count,
                                   const std::string& prefix) {
  std::vector<std::string> texts;
  texts.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // Each text needs at least its length byte. A count of 1 with no bytes left fails here.
    if (pos >= data.size()) throw MandarinPinyinDict::LoadError::truncated(prefix + " pinyin");
    const size_t length = data[pos];
    // The length byte plus its payload must fit; for example, length 3 with only 2 bytes left
    // fails as "payload".
    if (pos + 1 + length > data.size()) throw MandarinPinyinDict::LoadError::truncated(prefix + " pinyin payload");
    const std::string_view text = bytesAt(data, pos + 1, length);
    if (!TtsText::isValidUtf8(text)) throw MandarinPinyinDict::LoadError::truncated(prefix + " pinyin utf8");
    texts.emplace_back(text);
    // pos is passed by reference, so after the list the caller continues at the next record.
    pos += 1 + length;
  }
  return texts;
}

// Raises longest to the character count of the phrase when that is larger. A text has at
// most as many characters as scalars, so only phrases that could be longer are broken
// into characters.
void noteCharCount(std::string_view phrase, std::int64_t& longest) {
  if (static_cast<std::int64_t>(mandarin_text::scalarCount(phrase)) <= longest) return;
  longest = std::max(longest, static_cast<std::int64_t>(mandarin_text::graphemeCount(phrase)));
}

// The phrase table, noting the character count of the longest key on the way.
MandarinPinyinDict::PhraseTable parsePhraseRecords(std::span<const std::uint8_t> data, std::int64_t& longest) {
  using LoadError = MandarinPinyinDict::LoadError;
  MandarinPinyinDict::PhraseTable table;
  // Real records take 20 to 30 bytes; reserving avoids rehashing large tables.
  table.reserve(data.size() / 24);
  size_t pos = 0;
  while (pos != data.size()) {
    // The smallest phrase record is two length bytes plus the count byte, for an empty phrase. Two
    // stray trailing bytes therefore fail as "phrases".
    if (pos + 3 > data.size()) throw LoadError::truncated("phrases");
    // Little-endian u16, so bytes {0x02, 0x01} give 258.
    const size_t length = static_cast<size_t>(data[pos]) | static_cast<size_t>(data[pos + 1]) << 8;
    // The 3 includes the count byte after the phrase, so a phrase whose count byte is missing
    // fails as "phrases payload".
    if (pos + 3 + length > data.size()) throw LoadError::truncated("phrases payload");
    const std::string_view phrase = bytesAt(data, pos + 2, length);
    if (!TtsText::isValidUtf8(phrase)) throw LoadError::truncated("phrases utf8");
    const unsigned count = data[pos + 2 + length];
    pos += 3 + length;
    // Assignment, not insertion, so a repeated phrase takes the later record's syllables.
    table[std::string(phrase)] = readTexts(data, pos, count, "phrases");
    // Runs for replaced duplicates too; the count depends only on the key, so the result is the
    // same.
    noteCharCount(phrase, longest);
  }
  return table;
}

}  // namespace

MandarinPinyinDict::LoadError::LoadError(const std::string& part)
    : std::runtime_error("Mandarin G2P dict " + part + " is truncated"), part_(part) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(const std::string& part) {
  return LoadError(part);
}

// Starts from the member default of 1 and raises it over every key, so an empty table gives 1.
MandarinPinyinDict::MandarinPinyinDict(PhraseTable phrases, SingleTable singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
  for (const auto& entry : phrases_) noteCharCount(entry.first, maxPhraseCharCount_);
}

// Takes the supplied count as is, without rescanning the keys.
MandarinPinyinDict::MandarinPinyinDict(PhraseTable phrases, SingleTable singles, std::int64_t maxPhraseCharCount)
    : phrases_(std::move(phrases)), singles_(std::move(singles)), maxPhraseCharCount_(maxPhraseCharCount) {}

MandarinPinyinDict::SingleTable MandarinPinyinDict::parseSingles(std::span<const std::uint8_t> data) {
  SingleTable table;
  table.reserve(data.size() / 16);
  size_t pos = 0;
  while (pos != data.size()) {
    // Every singles record has a fixed five-byte header: four bytes of scalar and one count byte.
    if (pos + 5 > data.size()) throw LoadError::truncated("singles");
    // Little-endian u32; bytes {0x2D, 0x4E, 0, 0} give 0x4E2D.
    const std::uint32_t scalar =
        static_cast<std::uint32_t>(data[pos]) | static_cast<std::uint32_t>(data[pos + 1]) << 8 |
        static_cast<std::uint32_t>(data[pos + 2]) << 16 | static_cast<std::uint32_t>(data[pos + 3]) << 24;
    const unsigned count = data[pos + 4];
    pos += 5;
    // A repeated scalar replaces the earlier readings.
    table[scalar] = readTexts(data, pos, count, "singles");
  }
  return table;
}

MandarinPinyinDict::PhraseTable MandarinPinyinDict::parsePhrases(std::span<const std::uint8_t> data) {
  // The longest count is computed only as a side effect and then discarded; only the table is
  // returned.
  std::int64_t longest = 1;
  return parsePhraseRecords(data, longest);
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesPath,
                                            const std::filesystem::path& phrasesPath) {
  // The singles file is read and parsed before the phrases file is opened, so an error in singles
  // is thrown first.
  SingleTable singles = parseSingles(mandarin_text::readFile(singlesPath));
  std::int64_t longest = 1;
  // Starting at 1 keeps the minimum of 1 when the phrase file is empty.
  PhraseTable phrases = parsePhraseRecords(mandarin_text::readFile(phrasesPath), longest);
  return MandarinPinyinDict(std::move(phrases), std::move(singles), longest);
}

}  // namespace VoxLattice
