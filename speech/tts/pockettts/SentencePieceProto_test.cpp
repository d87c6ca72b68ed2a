/*
 * Checks the vocabulary reader on hand-built protobuf bytes: readVarint on single varints, then
 * parse on whole models assembled from protoVarint and lengthDelimited. A tag is the field number
 * shifted left by three with the wire type in the low three bits, so field 1 with wire type 2 is
 * the byte 0x0A. Passing cases compare each Piece's text and score in order; failing cases compare
 * only the ParseError kind, which parseFailure extracts.
 */
#include "speech/tts/pockettts/SentencePieceProto.h"

#include <gtest/gtest.h>

#include <optional>

namespace VoxLattice {
namespace {

using Kind = SentencePieceProto::ParseError::Kind;

// Seven bits per byte, lowest group first, with the high bit set on every byte but the last: 300
// gives 0xAC (0x2C with the high bit) then 0x02.
std::string protoVarint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// A wire type 2 field: the tag, the body's byte count as a varint, then the body itself.
std::string lengthDelimited(int field, const std::string& body) {
  return protoVarint(static_cast<std::uint64_t>(field) << 3 | 2) + protoVarint(body.size()) + body;
}

// Only ParseError is caught; a run without a throw gives nullopt, which never equals an expected
// kind.
std::optional<Kind> parseFailure(const std::string& data) {
  try {
    SentencePieceProto::parse(data);
  } catch (const SentencePieceProto::ParseError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(SentencePieceProtoTest, varintsDecodeUpToTenBytes) {
  struct Case {
    const char* label;
    std::string bytes;
    std::optional<std::uint64_t> value;  // absent: the error below
    Kind error = Kind::invalidData;
  };
  // The tenth byte may contribute only bit 63: nine 0xFF bytes fill bits 0 to 62, 0x03 must still
  // decode to all ones with its second bit ignored, and a continuation bit on that byte is
  // invalidData.
  const Case cases[] = {
      {"one byte", "\x01", 1},
      {"two groups", "\xAC\x02", 300},
      {"tenth byte sets bit 63", std::string(9, '\x80') + "\x01", std::uint64_t{1} << 63},
      {"tenth byte gives only its lowest bit", std::string(9, '\xFF') + "\x03", ~std::uint64_t{0}},
      {"tenth byte continues", std::string(9, '\xFF') + "\x81", std::nullopt, Kind::invalidData},
      {"ends inside", "\x80\x80", std::nullopt, Kind::unexpectedEnd},
      {"nothing", "", std::nullopt, Kind::unexpectedEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::size_t offset = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    if (c.value) {
      EXPECT_EQ(SentencePieceProto::readVarint(bytes, c.bytes.size(), offset), *c.value);
      EXPECT_EQ(offset, c.bytes.size());
    } else {
      try {
        SentencePieceProto::readVarint(bytes, c.bytes.size(), offset);
        // Reached only when readVarint returned; the loop carries on to the next case.
        ADD_FAILURE() << "no error";
      } catch (const SentencePieceProto::ParseError& error) {
        EXPECT_EQ(error.kind(), c.error);
      }
    }
  }
}

TEST(SentencePieceProtoTest, readsPiecesInOrderAndSkipsEverythingElse) {
  // The tag byte 0x15 is field 2 with wire type 5 (2 << 3 | 5 = 21).
  const std::string scoreHalf("\x15\x00\x00\x00\x3F", 5);                      // field 2, fixed32: 0.5f
  // Top-level fields other than 1 are skipped whatever their wire type (varint, length-delimited,
  // fixed64, fixed32), and inside a piece only field 1 (text) and field 2 (score) are kept.
  const std::string data = protoVarint(2 << 3 | 0) + protoVarint(123456789) +  // a protoVarint field
                           lengthDelimited(2, "trainer settings") +            // another message
                           lengthDelimited(1, lengthDelimited(1, "ab") + scoreHalf + protoVarint(3 << 3 | 0) +
                                                  protoVarint(2)) +  // piece type, never read
                           protoVarint(7 << 3 | 1) +
                           std::string(8, '\0') +                                                   // fixed64
                           protoVarint(8 << 3 | 5) + std::string(4, '\0') +                         // fixed32
                           lengthDelimited(1, lengthDelimited(1, "x") + lengthDelimited(1, "y")) +  // later text wins
                           lengthDelimited(1, scoreHalf);                                           // no text
  const auto pieces = SentencePieceProto::parse(data);
  // ASSERT stops the test before the indexing below if the count is off.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], (SentencePieceProto::Piece{"ab", 0.5f}));
  EXPECT_EQ(pieces[1], (SentencePieceProto::Piece{"y", 0.0f}));
  EXPECT_EQ(pieces[2], (SentencePieceProto::Piece{"", 0.5f}));
  EXPECT_TRUE(SentencePieceProto::parse("").empty());
}

TEST(SentencePieceProtoTest, malformedModelsFailWithTheirKind) {
  struct Case {
    const char* label;
    std::string data;
    Kind kind;
  };
  // The cases followed by "zzzz" leave enough bytes in the whole file, so they fail only if each
  // field is bounded by its own piece message; the all-ones length must also give unexpectedEnd.
  const Case cases[] = {
      {"start group", protoVarint(1 << 3 | 3), Kind::invalidData},
      {"end group", protoVarint(1 << 3 | 4), Kind::invalidData},
      {"wire type 6", protoVarint(1 << 3 | 6), Kind::invalidData},
      {"wire type 7 inside a piece", lengthDelimited(1, protoVarint(1 << 3 | 7)), Kind::invalidData},
      {"tag ends inside", "\x80", Kind::unexpectedEnd},
      {"length past the end", protoVarint(1 << 3 | 2) + protoVarint(5) + "abc", Kind::unexpectedEnd},
      {"huge length", protoVarint(1 << 3 | 2) + protoVarint(~std::uint64_t{0}) + "abc", Kind::unexpectedEnd},
      {"fixed64 past the end", protoVarint(3 << 3 | 1) + "1234567", Kind::unexpectedEnd},
      {"fixed32 past the end", protoVarint(3 << 3 | 5) + "123", Kind::unexpectedEnd},
      // The piece's text claims 3 bytes but its message holds 2; the file goes on.
      {"field past the piece's end", lengthDelimited(1, protoVarint(1 << 3 | 2) + protoVarint(3) + "ab") + "zzzz",
       Kind::unexpectedEnd},
      {"score past the piece's end", lengthDelimited(1, std::string("\x15\x00\x00", 3)) + "zzzz", Kind::unexpectedEnd},
      {"text not UTF-8", lengthDelimited(1, lengthDelimited(1, "\xC3\x28")), Kind::invalidUtf8},
      {"surrogate in UTF-8", lengthDelimited(1, lengthDelimited(1, "\xED\xA0\x80")), Kind::invalidUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parseFailure(c.data), c.kind);
  }
}

}  // namespace
}  // namespace VoxLattice
