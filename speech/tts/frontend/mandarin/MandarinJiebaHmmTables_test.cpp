/*
 * Tests the table reader and writer on byte images built here in the same little-endian layout.
 * They check that scores widen exactly and that later emission records win. They check that
 * malformed parts fail in check order with the right kind, part and message, that encoded()
 * round-trips in scalar order, and that load() reads the three named files.
 */
#include "speech/tts/frontend/mandarin/MandarinJiebaHmmTables.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>

#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Same least-significant-first layout as the reader, so test images do not depend on encoded().
void appendU32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Packs each float's bits in order: four values make a 16-byte start image, sixteen a 64-byte
// transition image.
Bytes floats(std::initializer_list<float> values) {
  Bytes out;
  for (const float value : values) appendU32(out, std::bit_cast<std::uint32_t>(value));
  return out;
}

// One 20-byte emission record: the scalar, then the B, M, E, S scores.
Bytes emitRecord(std::uint32_t scalar, float b, float m, float e, float s) {
  Bytes out;
  appendU32(out, scalar);
  const Bytes scores = floats({b, m, e, s});
  out.insert(out.end(), scores.begin(), scores.end());
  return out;
}

// The entries the tests compare are exact binary fractions, so widening to double gives them back
// exactly and EXPECT_EQ on doubles holds.
const Bytes kStart = floats({-0.25f, -1e30f, -1e30f, -1.5f});
// Row by row in B, M, E, S order: trans[1][2] is index 6 (-0.375) and trans[3][3] is index 15
// (-0.625).
const Bytes kTrans = floats({0, -0.9f, -0.5f, 0, 0, -1.25f, -0.375f, 0, -0.625f, 0, 0, -0.75f, -0.75f, 0, 0, -0.625f});

TEST(MandarinJiebaHmmTables, readsScoresWideningToDoubleAndLaterRecordsWin) {
  Bytes emit = emitRecord(0x4E2D, -1.5f, -2.5f, -3.5f, -4.5f);
  // Two records for one scalar follow the first, so the table must end with two keys and the last
  // scores for the repeated one.
  const Bytes again = emitRecord(0x4E00, -7, -7, -7, -7);
  const Bytes last = emitRecord(0x4E00, -8.25f, -9, -10, -11);
  emit.insert(emit.end(), again.begin(), again.end());
  emit.insert(emit.end(), last.begin(), last.end());
  const MandarinJiebaHmmTables tables(kStart, kTrans, emit);

  EXPECT_EQ(tables.start()[0], -0.25);
  EXPECT_EQ(tables.start()[3], -1.5);
  EXPECT_EQ(tables.trans()[0][2], -0.5);    // row B, column E
  EXPECT_EQ(tables.trans()[1][2], -0.375);  // row M, column E
  EXPECT_EQ(tables.trans()[3][3], -0.625);  // row S, column S
  ASSERT_EQ(tables.emit().size(), 2u);
  EXPECT_EQ(tables.emit().at("中"), (MandarinJiebaHmmTables::Scores{-1.5, -2.5, -3.5, -4.5}));
  EXPECT_EQ(tables.emit().at("一"), (MandarinJiebaHmmTables::Scores{-8.25, -9, -10, -11}));
  // An empty emission part is valid and yields an empty table.
  EXPECT_TRUE(MandarinJiebaHmmTables(kStart, kTrans, {}).emit().empty());
}

TEST(MandarinJiebaHmmTables, refusesMalformedDataInCheckOrder) {
  const Bytes emit = emitRecord(0x4E2D, 0, 0, 0, 0);
  struct Case {
    const char* name;
    Bytes start, trans, emit;
    MandarinJiebaHmmTables::LoadError::Kind kind;
    const char* part;
    const char* message;
  };
  using LoadKind = MandarinJiebaHmmTables::LoadError::Kind;
  // The second case has both start and trans the wrong size; it must report start, proving start
  // is checked first. Bytes(21) is one full record plus one stray byte.
  const std::vector<Case> cases = {
      {"short start", Bytes(12), kTrans, emit, LoadKind::wrongSize, "start",
       "Jieba HMM table start has size 12 bytes, expected 16"},
      {"start before trans", Bytes(17), Bytes(65), emit, LoadKind::wrongSize, "start",
       "Jieba HMM table start has size 17 bytes, expected 16"},
      {"long trans", kStart, Bytes(65), emit, LoadKind::wrongSize, "trans",
       "Jieba HMM table trans has size 65 bytes, expected 64"},
      {"emit not whole records", kStart, kTrans, Bytes(21), LoadKind::truncated, "emit (size not a multiple of 20)",
       "Jieba HMM table emit (size not a multiple of 20) is truncated"},
      {"surrogate", kStart, kTrans, emitRecord(0xD800, 0, 0, 0, 0), LoadKind::truncated, "emit codepoint U+D800",
       "Jieba HMM table emit codepoint U+D800 is truncated"},
      {"past Unicode", kStart, kTrans, emitRecord(0x110000, 0, 0, 0, 0), LoadKind::truncated, "emit codepoint U+110000",
       "Jieba HMM table emit codepoint U+110000 is truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      MandarinJiebaHmmTables tables(c.start, c.trans, c.emit);
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << "no error";
    } catch (const MandarinJiebaHmmTables::LoadError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.part(), c.part);
      EXPECT_STREQ(error.what(), c.message);
      if (c.kind == LoadKind::wrongSize) {
        // Expected follows from the part (16 for start, 64 for trans), and actual is the size of
        // the offending input.
        EXPECT_EQ(error.expected(), c.part == std::string("start") ? 16 : 64);
        EXPECT_EQ(error.actual(),
                  static_cast<std::int64_t>(c.part == std::string("start") ? c.start.size() : c.trans.size()));
      }
    }
  }
}

TEST(MandarinJiebaHmmTables, encodedRoundTripsInScalarOrder) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // -3.14e100 overflows single precision while -3.14e38 just fits, so the round trip covers both
  // narrowing outcomes; the emoji key has a scalar above U+FFFF.
  const MandarinJiebaHmmTables tables(
      {-3.14e100, -0.1, -3.14e38, 0.5},
      {{{-kInf, -0.9, -0.5, -kInf}, {-kInf, -1.2, -0.3, -kInf}, {-0.6, -kInf, -kInf, -0.8}, {-0.7, 0, 0, -0.6}}},
      {{"中", {-1, -2, -3, -4}}, {"一", {-5, -6, -7, -8}}, {"😀", {-9, -9, -9, -9}}});
  const auto bytes = tables.encoded();
  ASSERT_EQ(bytes.start.size(), 16u);
  ASSERT_EQ(bytes.trans.size(), 64u);
  // Three records of 20 bytes each.
  ASSERT_EQ(bytes.emit.size(), 60u);
  // U+4E00 before U+4E2D before U+1F600.
  EXPECT_EQ(Bytes(bytes.emit.begin(), bytes.emit.begin() + 4), (Bytes{0x00, 0x4E, 0, 0}));
  EXPECT_EQ(Bytes(bytes.emit.begin() + 20, bytes.emit.begin() + 24), (Bytes{0x2D, 0x4E, 0, 0}));
  // The third record's scalar, least significant byte first.
  EXPECT_EQ(Bytes(bytes.emit.begin() + 40, bytes.emit.begin() + 44), (Bytes{0x00, 0xF6, 0x01, 0}));

  // Reading the encoded bytes back must give the narrowed scores.
  const MandarinJiebaHmmTables back(bytes.start, bytes.trans, bytes.emit);
  EXPECT_EQ(back.start()[0], -kInf);  // -3.14e100 has no single-precision value
  EXPECT_EQ(back.start()[1], static_cast<double>(-0.1f));
  EXPECT_EQ(back.start()[2], static_cast<double>(-3.14e38f));
  EXPECT_EQ(back.trans()[0][0], -kInf);
  EXPECT_EQ(back.trans()[3][3], static_cast<double>(-0.6f));
  // The emission scores are exact in single precision and every key is one scalar, so the maps
  // compare equal.
  EXPECT_EQ(back.emit(), tables.emit());
}

TEST(MandarinJiebaHmmTables, loadReadsTheThreeFiles) {
  voxl::testing::TempDir dir;
  const auto write = [&](const char* name, const Bytes& data) {
    std::ofstream(dir.path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  };
  write("jieba_hmm_start.bin", kStart);
  write("jieba_hmm_trans.bin", kTrans);
  // Only two of the files exist yet. load reads all three before parsing, so it throws
  // filesystem_error.
  EXPECT_THROW(MandarinJiebaHmmTables::load(dir.path()), std::filesystem::filesystem_error);
  write("jieba_hmm_emit.bin", emitRecord(0x4E2D, -1, -2, -3, -4));
  EXPECT_EQ(MandarinJiebaHmmTables::load(dir.path()).emit().size(), 1u);
  write("jieba_hmm_trans.bin", Bytes(65));
  // A 65-byte transition file makes the constructor throw LoadError through load.
  EXPECT_THROW(MandarinJiebaHmmTables::load(dir.path()), MandarinJiebaHmmTables::LoadError);
}

}  // namespace
}  // namespace VoxLattice
