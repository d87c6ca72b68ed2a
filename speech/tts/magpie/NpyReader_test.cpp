/*
 * Tests NpyReader against hand-built byte images and real files. rawNpy and header assemble .npy
 * bytes with a chosen version, header text and payload. reasonOf runs parse, checks that the error
 * is invalidNpyFile labelled "x.npy", and returns its reason, or "parsed" if nothing was thrown. A
 * table test checks each rejection reason, and the remaining tests cover decoding of every version
 * and type, lenient shape parsing, half-float edge values, the messages from read and assertShape,
 * and filesystem_error causes for unreadable paths.
 */
#include "speech/tts/magpie/NpyReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "speech/tts/magpie/MagpieError.h"
#include "testing/MagpieTestData.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::NpyType;

// A file with the given version, header text and payload (header length as written).
std::string rawNpy(const std::string& header, const std::string& payload, int major = 1, int minor = 0) {
  // Each image starts with the magic, then the version bytes. The length field that follows holds
  // the header's true size, so tests that want a wrong length patch its bytes afterwards.
  std::string out = "\x93NUMPY";
  out.push_back(static_cast<char>(major));
  out.push_back(static_cast<char>(minor));
  const size_t length = header.size();
  // The length field is 2 bytes for version 1 and 4 bytes otherwise, written low byte first to
  // match how parse reads it.
  const int bytes = major == 1 ? 2 : 4;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return out + header + payload;
}

// Produces text such as "{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }\n", with the
// order value inserted bare so "True"/"False" match extractBool.
std::string header(const std::string& descr, const std::string& shape, const std::string& order = "False") {
  return "{'descr': '" + descr + "', 'fortran_order': " + order + ", 'shape': " + shape + ", }\n";
}

// Any exception other than MagpieError propagates out and fails the test, while a successful parse
// shows up as the string "parsed".
std::string reasonOf(const std::string& bytes) {
  try {
    NpyReader::parse(bytes, "x.npy");
  } catch (const MagpieError& error) {
    EXPECT_EQ(error.kind(), MagpieError::Kind::invalidNpyFile);
    EXPECT_EQ(error.first(), "x.npy");
    return error.second();
  }
  return "parsed";
}

TEST(NpyReader, refusesEveryMalformedFileWithItsReason) {
  // Twelve zero bytes are exactly the payload of a (3,) float32 array, so a case using them fails
  // only on the defect it was built for.
  const std::string twelve(12, '\0');
  std::string badMagic = rawNpy(header("<f4", "(3,)"), twelve);
  badMagic[1] = 'X';
  std::string nonAscii = rawNpy(header("<f4", "(3,)"), twelve);
  // Offset 20 lies inside the header, which starts at offset 10 in a version 1 image.
  nonAscii[20] = static_cast<char>(0xE9);
  std::string tooLong = rawNpy(header("<f4", "(3,)"), "");
  // Byte 8 is the low byte of the 2-byte length. With 0xFF there the declared length becomes 255,
  // far more than the header bytes present, since the payload is empty.
  tooLong[8] = static_cast<char>(0xFF);
  struct Case {
    std::string bytes;
    std::string reason;
  };
  // The explicit lengths such as 10 and 11 keep the embedded zero bytes that a plain literal would
  // cut off. The 10-byte version 1 image declares a zero-length header, so the first key lookup
  // fails. In "(3, 4L)" the dropped "4L" leaves shape [3], which expects 12 payload bytes while 24
  // are present.
  const Case cases[] = {
      {"\x93NUMPY\x01", "file too small"},
      {badMagic, "bad magic byte 1"},
      {std::string("\x93NUMPY\x02\x00\x10\x00", 10), "truncated v2 header"},
      {std::string("\x93NUMPY\x03\x00\x10\x00\x00", 11), "truncated v2 header"},
      {rawNpy(header("<f4", "(3,)"), twelve, 4, 0), "unsupported NPY version 4.0"},
      {tooLong, "header out of range"},
      {nonAscii, "non-ASCII header"},
      {std::string("\x93NUMPY\x01\x00\x00\x00", 10), "missing header key 'descr'"},
      {rawNpy("{\"descr\": \"<f4\", \"fortran_order\": False, \"shape\": (3,), }\n", twelve),
       "missing header key 'descr'"},
      {rawNpy("{'descr': ", twelve), "missing value for 'descr'"},
      {rawNpy("{'descr': '<f4", twelve), "unterminated value for 'descr'"},
      {rawNpy("{'descr': '<f4', 'shape': (3,), }", twelve), "missing header key 'fortran_order'"},
      {rawNpy("{'descr': '<f4', 'fortran_order': 0, 'shape': (3,), }", twelve),
       "missing bool value for 'fortran_order'"},
      {rawNpy("{'descr': '<f4', 'fortran_order': False, }", twelve), "missing 'shape' key"},
      {rawNpy("{'descr': '<f4', 'fortran_order': False, 'shape': 3, }", twelve), "missing '(' in shape"},
      {rawNpy("{'descr': '<f4', 'fortran_order': False, 'shape': (3, }", twelve), "missing ')' in shape"},
      {rawNpy(header("<f4", "()"), twelve), "could not parse shape ''"},
      {rawNpy(header(">f4", "(3,)"), twelve), "unsupported dtype '>f4'"},
      {rawNpy(header("<f8", "()"), twelve), "could not parse shape ''"},  // the shape is checked first
      {rawNpy(header("<f4", "(3,)", "True"), twelve), "Fortran-order arrays are not supported"},
      {rawNpy(header("<f4", "(3,)"), twelve + "x"), "payload size mismatch (expected 12, file has 13)"},
      {rawNpy(header("<f4", "(3, 4L)"), twelve + twelve), "payload size mismatch (expected 12, file has 24)"},
      {rawNpy(header("<f4", "(2, -3)"), ""), "negative dimension -3 in shape [2, -3]"},
      {rawNpy(header("<f4", "(4294967296, 4294967296)"), ""),
       "shape [4294967296, 4294967296] has more elements than a 64-bit count holds"},
      {rawNpy(header("<f4", "(4611686018427387904,)"), ""),
       "shape [4611686018427387904] has more bytes than a 64-bit size holds"},
  };
  // SCOPED_TRACE tags any failure with the expected reason, so a mismatch shows which table entry
  // failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(reasonOf(c.bytes), c.reason);
  }
}

// Every combination of version 1 to 3 and element type f2, f4 or i4 must decode the same six
// values into a [2, 3] array.
TEST(NpyReader, readsEveryVersionAndTypeAsFloats) {
  const std::vector<float> values = {1, -2, 3, 40, 0.5f, -6};
  for (const int version : {1, 2, 3}) {
    for (const NpyType type : {NpyType::f2, NpyType::f4, NpyType::i4}) {
      SCOPED_TRACE(testing::Message() << version << " " << static_cast<int>(type));
      const auto array = NpyReader::parse(voxl::testing::npyBytes({2, 3}, values, type, version), "a");
      EXPECT_EQ(array.shape, (std::vector<std::int64_t>{2, 3}));
      EXPECT_EQ(array.count(), 6);
      std::vector<float> expected = values;
      // 0.5 cannot be stored as i4 and is written as 0, so the expected value is adjusted to
      // match.
      if (type == NpyType::i4) expected[4] = 0;  // written truncated
      EXPECT_EQ(array.data, expected);
      EXPECT_EQ(array.dtype, type == NpyType::f2   ? NpyReader::DType::float16
                             : type == NpyType::f4 ? NpyReader::DType::float32
                                                   : NpyReader::DType::int32);
    }
  }
  // Checks that the '=' and '|' byte-order prefixes are accepted alongside '<'.
  for (const std::string descr : {"=f4", "|f4"}) {
    EXPECT_EQ(NpyReader::parse(voxl::testing::npyBytes({1}, {2.5f}, NpyType::f4, 1, descr), "a").data,
              std::vector<float>{2.5f});
  }
  // The unparsable "4L" piece is skipped, so the shape becomes [3] and 12 payload bytes are
  // enough.
  const auto skipped = NpyReader::parse(rawNpy(header("<f4", "(3, 4L)"), std::string(12, '\0')), "a");
  EXPECT_EQ(skipped.shape, std::vector<std::int64_t>{3});
  // A zero-length dimension gives zero elements, and an empty payload is then the exact size
  // required.
  const auto empty = NpyReader::parse(voxl::testing::npyBytes({0}, {}), "a");
  EXPECT_EQ(empty.shape, std::vector<std::int64_t>{0});
  EXPECT_EQ(empty.count(), 0);

  std::string halves;
  // These half-precision bit patterns are 1.0, -2.0, positive infinity and the smallest subnormal
  // (2^-24), and each is pushed low byte first.
  for (const std::uint16_t bits : {0x3C00, 0xC000, 0x7C00, 0x0001}) {
    halves.push_back(static_cast<char>(bits & 0xFF));
    halves.push_back(static_cast<char>(bits >> 8));
  }
  const auto half = NpyReader::parse(rawNpy(header("<f2", "(4,)"), halves), "h");
  EXPECT_EQ(half.data[0], 1.0f);
  EXPECT_EQ(half.data[1], -2.0f);
  EXPECT_TRUE(std::isinf(half.data[2]) && half.data[2] > 0);
  EXPECT_EQ(half.data[3], std::ldexp(1.0f, -24));
}

// Writes a real version 2 file, then checks that assertShape passes on equal shapes and that its
// message gives the expected and actual shapes on a mismatch.
TEST(NpyReader, readsFilesAndChecksShapes) {
  voxl::testing::TempDir dir;
  voxl::testing::writeNpy(dir.path() / "speaker_0.npy", {2, 2}, {1, 2, 3, 4}, NpyType::f4, 2);
  const auto array = NpyReader::read(dir.path() / "speaker_0.npy");
  EXPECT_NO_THROW(array.assertShape({2, 2}, "speaker_0.npy"));
  try {
    array.assertShape({2, 3}, "speaker_0.npy");
    ADD_FAILURE() << "accepted";
  } catch (const MagpieError& error) {
    // The full message has the form "Invalid .npy file at <label>: <reason>", where the label is
    // only the filename.
    EXPECT_STREQ(error.what(), "Invalid .npy file at speaker_0.npy: expected shape [2, 3], got [2, 2]");
  }
  EXPECT_THROW(NpyReader::read(dir.path() / "absent.npy"), std::filesystem::filesystem_error);
  // "0123456789" is ten bytes, so it passes the size check and fails on the first magic byte.
  std::ofstream(dir.path() / "bad.npy") << "0123456789";
  try {
    NpyReader::read(dir.path() / "bad.npy");
    ADD_FAILURE() << "accepted";
  } catch (const MagpieError& error) {
    EXPECT_STREQ(error.what(), "Invalid .npy file at bad.npy: bad magic byte 0");
  }
}

// Each path must fail with std::filesystem::filesystem_error carrying both the expected errno
// condition and the path.
TEST(NpyReader, fileErrorsCarryTheirCause) {
  namespace fs = std::filesystem;
  voxl::testing::TempDir dir;
  std::ofstream(dir.path() / "plain.npy") << "x";
  fs::create_directory(dir.path() / "folder.npy");
  struct Case {
    fs::path path;
    std::errc cause;
  };
  std::vector<Case> cases = {
      {dir.path() / "absent.npy", std::errc::no_such_file_or_directory},
      {dir.path() / "plain.npy" / "inner.npy", std::errc::not_a_directory},  // cannot be opened
      {dir.path() / "folder.npy", std::errc::is_a_directory},                // opens, cannot be read
  };
  const fs::path locked = dir.path() / "locked.npy";
  std::ofstream(locked) << "x";
  // Removing every permission makes opening fail for an ordinary user.
  fs::permissions(locked, fs::perms::none);
  if (geteuid() != 0) cases.push_back({locked, std::errc::permission_denied});  // the superuser reads it anyway
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      NpyReader::read(c.path);
      ADD_FAILURE() << "read";
    } catch (const fs::filesystem_error& error) {
      // An error_code is compared with errc through its generic condition, so a platform code that
      // maps to the same errno matches.
      EXPECT_TRUE(error.code() == c.cause) << error.what();
      EXPECT_EQ(error.path1(), c.path);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not a filesystem_error: " << error.what();
    }
  }
}

}  // namespace
}  // namespace VoxLattice
