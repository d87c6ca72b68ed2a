/*
 * Turns model bytes into a table from each piece's NFC text to its id, plus the longest piece in
 * scalars, and segments text with it. encode builds marked UTF-8 (a leading U+2581, each U+0020
 * replaced by it), finds the split with the highest summed score over scalar positions, and walks
 * back pointers to the ids; when no split covers the whole text it looks each scalar up alone.
 */
#include "speech/tts/pockettts/SentencePieceTokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/tts/pockettts/internal/UnicodeText.h"

namespace VoxLattice {
namespace {

// nullptr when ICU cannot supply NFC; encode then counts only scalars below U+0300 as inert.
const icu::Normalizer2* nfcNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? instance : nullptr;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
  pieceToId_.reserve(pieces_.size());
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const std::string& text = pieces_[i].piece;
    // Keys are NFC, so NFD and NFC spellings of a piece meet, and insert_or_assign lets the later
    // id win for equal keys. An empty text becomes the key "", which no candidate of one or more
    // scalars can equal.
    pieceToId_.insert_or_assign(internal::nfc(text), static_cast<int>(i));
    // Scalars are counted on the raw text by skipping UTF-8 continuation bytes (10xxxxxx): "▁a" is
    // 3 + 1 bytes but 2 scalars.
    std::size_t scalars = 0;
    for (std::size_t b = 0; b < text.size(); ++b) {
      if ((static_cast<unsigned char>(text[b]) & 0xC0) != 0x80) ++scalars;
    }
    maxPieceLength_ = std::max(maxPieceLength_, scalars);
  }
}

int SentencePieceTokenizer::lookup(std::string_view utf8, bool inert) const {
  // A candidate with only inert scalars is looked up as it stands; the transparent Hash and
  // equal_to<> let find take a string_view without building a key string.
  auto found = inert ? pieceToId_.find(utf8) : pieceToId_.find(internal::nfc(utf8));
  return found == pieceToId_.end() ? -1 : found->second;
}

int SentencePieceTokenizer::pieceId(std::string_view text) const { return lookup(text, false); }

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
  if (text.empty()) return {};
  const icu::Normalizer2* normalizer = nfcNormalizer();

  // The marked text as UTF-8 with each scalar's start offset, and a running count of
  // scalars that may change or combine under NFC (a candidate without one is its own NFC).
  std::string marked;
  marked.reserve(text.size() * 2 + 3);
  std::vector<std::size_t> offsets;
  std::vector<int> activeBefore;  // non-inert scalars among the first k
  offsets.reserve(text.size() + 2);
  activeBefore.reserve(text.size() + 2);
  activeBefore.push_back(0);
  auto append = [&](UChar32 c) {
    offsets.push_back(marked.size());
    char buffer[4];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    marked.append(buffer, static_cast<std::size_t>(length));
    const bool inert = c < 0x300 || (normalizer != nullptr && normalizer->isInert(c));
    activeBefore.push_back(activeBefore.back() + (inert ? 0 : 1));
  };
  append(0x2581);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {  // ill-formed bytes read as U+FFFD
    UChar32 c = 0;
    // U8_NEXT gives a negative c for an ill-formed sequence and moves past it.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    append(c == 0x20 ? 0x2581 : c);
  }
  const std::size_t n = offsets.size();
  offsets.push_back(marked.size());
  const std::string_view all(marked);
  auto candidate = [&](std::size_t start, std::size_t count) {
    return all.substr(offsets[start], offsets[start + count] - offsets[start]);
  };
  auto isInert = [&](std::size_t start, std::size_t count) {
    return activeBefore[start + count] == activeBefore[start];
  };

  constexpr float kUnreachable = -std::numeric_limits<float>::infinity();
  // best[k] is the highest total score of a split covering the first k scalars; back[k] holds the
  // last piece of that split and where it starts.
  std::vector<float> best(n + 1, kUnreachable);
  struct Back {
    int id = 0;
    std::size_t start = 0;
  };
  std::vector<Back> back(n + 1);
  best[0] = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float here = best[i];
    if (here == kUnreachable || std::isnan(here)) continue;
    const std::size_t longest = std::min(maxPieceLength_, n - i);
    for (std::size_t len = 1; len <= longest; ++len) {
      const int id = lookup(candidate(i, len), isInert(i, len));
      if (id < 0) continue;
      const float total = pieces_[static_cast<std::size_t>(id)].score + here;
      // Strict > keeps the earliest start for an end on ties. With ▁ 0, a -1, b -1 and ab -2,
      // best[3] gets -2 from ab at i = 1, and b at i = 2 only ties it, so ab stays.
      if (total > best[i + len]) {
        best[i + len] = total;
        back[i + len] = {id, i};
      }
    }
  }

  std::vector<int> ids;
  if (best[n] == kUnreachable || std::isnan(best[n])) {
    for (std::size_t i = 0; i < n; ++i) {
      const int id = lookup(candidate(i, 1), isInert(i, 1));
      if (id >= 0) ids.push_back(id);
    }
    return ids;
  }
  for (std::size_t k = n; k > 0;) {
    ids.push_back(back[k].id);
    k = back[k].start;
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

}  // namespace VoxLattice
