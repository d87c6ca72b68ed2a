/*
 * Reads and writes the HMM's start, transition and emission tables as little-endian 32-bit words.
 * The span constructor checks each part's size, widens each float to double and keys each emission
 * row by its character's UTF-8 text. encoded() narrows the scores back and writes the records
 * sorted by scalar, so its output can be fed to the span constructor again. load() only reads the
 * three files and hands them to that constructor, so size and codepoint faults surface there as
 * LoadError.
 */
#include "speech/tts/frontend/mandarin/MandarinJiebaHmmTables.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <utility>

#include "speech/tts/frontend/mandarin/internal/MandarinText.h"

namespace VoxLattice {
namespace {

// Assembles four bytes from pos, least significant first; the constructor's size checks keep pos +
// 3 in range. Bytes 2D 4E 00 00 give 0x4E2D.
std::uint32_t readU32(std::span<const std::uint8_t> data, size_t pos) {
  return static_cast<std::uint32_t>(data[pos]) | static_cast<std::uint32_t>(data[pos + 1]) << 8 |
         static_cast<std::uint32_t>(data[pos + 2]) << 16 | static_cast<std::uint32_t>(data[pos + 3]) << 24;
}

// Reinterprets the word's bits as an IEEE single; widening to double is exact, so every score read
// from a file is a float value.
double readFloat(std::span<const std::uint8_t> data, size_t pos) {
  return static_cast<double>(std::bit_cast<float>(readU32(data, pos)));
}

// Writes the value least significant byte first, the order readU32 reads back.
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Narrowing overflows to infinity of the same sign (-3.14e100 becomes -inf).
void appendFloat(std::vector<std::uint8_t>& out, double value) {
  appendU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

}  // namespace

// Only the two factories below call this; a truncated error passes 0 for expected and actual.
MandarinJiebaHmmTables::LoadError::LoadError(Kind kind, const std::string& message, std::string part,
                                             std::int64_t expected, std::int64_t actual)
    : std::runtime_error(message), kind_(kind), part_(std::move(part)), expected_(expected), actual_(actual) {}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(const std::string& part) {
  return LoadError(Kind::truncated, "Jieba HMM table " + part + " is truncated", part, 0, 0);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(const std::string& part,
                                                                               std::int64_t expected,
                                                                               std::int64_t actual) {
  return LoadError(Kind::wrongSize,
                   "Jieba HMM table " + part + " has size " + std::to_string(actual) + " bytes, expected " +
                       std::to_string(expected),
                   part, expected, actual);
}

// Takes the tables as given, with no checks; scores keep full double precision until encoded()
// narrows them.
MandarinJiebaHmmTables::MandarinJiebaHmmTables(Scores start, std::array<Scores, 4> trans, EmissionTable emit)
    : start_(start), trans_(trans), emit_(std::move(emit)) {}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::span<const std::uint8_t> startData,
                                               std::span<const std::uint8_t> transData,
                                               std::span<const std::uint8_t> emitData)
    : start_{}, trans_{} {
  // Start is checked first, so a wrong start size is reported even when the transition data is
  // also the wrong size.
  if (startData.size() != 16) throw LoadError::wrongSize("start", 16, static_cast<std::int64_t>(startData.size()));
  for (size_t s = 0; s < 4; ++s) start_[s] = readFloat(startData, 4 * s);

  if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, static_cast<std::int64_t>(transData.size()));
  for (size_t from = 0; from < 4; ++from) {
    // Row `from` starts at byte 16 * from; trans[1][2] (middle to end) sits at byte 24.
    for (size_t to = 0; to < 4; ++to) trans_[from][to] = readFloat(transData, 16 * from + 4 * to);
  }

  // A remainder means a partial record. An empty emission part passes and gives an empty table.
  if (emitData.size() % 20 != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
  emit_.reserve(emitData.size() / 20);
  for (size_t pos = 0; pos < emitData.size(); pos += 20) {
    const std::uint32_t scalar = readU32(emitData, pos);
    // Values past U+10FFFF and surrogates have no UTF-8 form, so they are refused before
    // fromScalar; the kind is still truncated, with the hex codepoint in the part text.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(scalar));
      throw LoadError::truncated(std::string("emit codepoint U+") + hex);
    }
    // Assignment rather than insert, so a later record for the same character replaces an earlier
    // one.
    emit_[mandarin_text::fromScalar(scalar)] = {readFloat(emitData, pos + 4), readFloat(emitData, pos + 8),
                                                readFloat(emitData, pos + 12), readFloat(emitData, pos + 16)};
  }
}

// All three files are read before any is parsed, so a missing emission file fails with
// filesystem_error even when start or trans is malformed.
MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
  const std::vector<std::uint8_t> start = mandarin_text::readFile(directory / "jieba_hmm_start.bin");
  const std::vector<std::uint8_t> trans = mandarin_text::readFile(directory / "jieba_hmm_trans.bin");
  const std::vector<std::uint8_t> emit = mandarin_text::readFile(directory / "jieba_hmm_emit.bin");
  return MandarinJiebaHmmTables(start, trans, emit);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
  Encoded out;
  out.start.reserve(16);
  for (const double value : start_) appendFloat(out.start, value);
  out.trans.reserve(64);
  for (const Scores& row : trans_) {
    for (const double value : row) appendFloat(out.trans, value);
  }

  // Pairs of first scalar and a pointer into emit_; the pointers stay valid because emit_ is not
  // changed while encoding.
  std::vector<std::pair<std::uint32_t, const EmissionTable::value_type*>> entries;
  entries.reserve(emit_.size());
  for (const auto& entry : emit_) {
    const std::int32_t first = mandarin_text::firstScalar(entry.first);
    // Keys without a first scalar are dropped, so the output can hold fewer records than emit_ has
    // entries.
    if (entry.first.empty() || first < 0) continue;  // nothing to write for it
    entries.emplace_back(static_cast<std::uint32_t>(first), &entry);
  }
  // Equal first scalars (multi-scalar keys) are ordered by key, so the output does not
  // depend on the hash map's order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
  });
  out.emit.reserve(20 * entries.size());
  // Each record is 20 bytes: the scalar, then the four scores in state order, the layout the
  // constructor reads.
  for (const auto& [scalar, entry] : entries) {
    appendU32(out.emit, scalar);
    for (const double value : entry->second) appendFloat(out.emit, value);
  }
  return out;
}

}  // namespace VoxLattice
