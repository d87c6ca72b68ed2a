/*
 * Tests the constants loader and the safetensors parser against files written into temporary
 * folders. The fixture builds a minimal valid pack: 32 bos floats, one 1024-float table row and
 * the checked-in tokenizer. Each case breaks one thing and checks the thrown LoadError's kind,
 * text and expected/actual numbers. Voice files are assembled in memory from Tensor descriptions
 * by the safetensors helper.
 */
#include "speech/tts/pockettts/PocketTtsConstantsLoader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "speech/tts/pockettts/internal/Safetensors.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;
using voxl::testing::TempDir;

const fs::path kTestData = voxl::testing::sourceDir() / "speech/tts/pockettts/testdata";

// Creates missing parent folders first, so writing into constants_bin needs no setup.
void writeFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes count floats counting up from first, four bytes each; floatBytes(3, 1.0f) holds 1, 2, 3.
std::string floatBytes(std::size_t count, float first = 0.0f) {
  std::string out(count * 4, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const float value = first + static_cast<float>(i);
    std::memcpy(out.data() + 4 * i, &value, 4);
  }
  return out;
}

// The eight-byte little-endian length that opens a safetensors file.
std::string headerLength(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

std::string withHeader(const std::string& header, const std::string& data = {}) {
  return headerLength(header.size()) + header + data;
}

struct Tensor {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::string bytes;
};

// Each tensor's data_offsets are relative to the data section and start at the previous tensor's
// end. The tensors are therefore packed in the listed order.
std::string safetensors(const std::vector<Tensor>& tensors) {
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  for (const Tensor& t : tensors) {
    header[t.name] = {
        {"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {data.size(), data.size() + t.bytes.size()}}};
    data += t.bytes;
  }
  return withHeader(header.dump(), data);
}

std::string int64Bytes(std::int64_t value) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &value, 8);
  return out;
}

// A cache of shape [2, 1, seq, 16, 64] filled with 0.5, 1.5, 2.5 and so on; seq 2 gives 4096
// floats.
Tensor cache(const std::string& layer, std::int64_t seq = 2, const std::string& dtype = "F32") {
  return {"transformer.layers." + layer + ".self_attn/cache",
          dtype,
          {2, 1, seq, 16, 64},
          floatBytes(static_cast<std::size_t>(2 * seq * 16 * 64), 0.5f)};
}

// A one-value I64 offset tensor of 8 bytes.
Tensor offset(const std::string& layer, std::int64_t value = 7) {
  return {"transformer.layers." + layer + ".self_attn/offset", "I64", {1}, int64Bytes(value)};
}

class PocketTtsConstantsLoaderTest : public ::testing::Test {
 protected:
  // The one-row table is the smallest the loader accepts.
  PocketTtsConstantsLoaderTest() {
    writeFile(bin() / "bos_emb.bin", floatBytes(32));
    writeFile(bin() / "text_embed_table.bin", floatBytes(1024));
    fs::copy_file(kTestData / "tokenizer.model", bin() / "tokenizer.model");
  }

  fs::path bin() const { return pack_.path() / "constants_bin"; }

  TempDir pack_;
};

TEST_F(PocketTtsConstantsLoaderTest, loadsAPackWithOrWithoutBosBeforeVoice) {
  // The one extra byte cannot form a float, so 32 values load and the last is 1 + 31 = 32.
  writeFile(bin() / "bos_emb.bin", floatBytes(32, 1.0f) + "x");  // a trailing partial value is ignored
  // 2048 floats make two table rows.
  writeFile(bin() / "text_embed_table.bin", floatBytes(2048));
  PocketTtsConstantsBundle bundle = PocketTtsConstantsLoader::load(pack_.path());
  ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
  EXPECT_EQ(bundle.bosEmbedding[31], 32.0f);
  EXPECT_EQ(bundle.textEmbedTable.size(), 2048u);
  EXPECT_EQ(bundle.tokenizer.pieces().size(), 60u);
  EXPECT_FALSE(bundle.bosBeforeVoice.has_value());

  // Reloading after adding the file shows that the optional member is filled.
  writeFile(bin() / "bos_before_voice.bin", floatBytes(1024, 3.0f));
  bundle = PocketTtsConstantsLoader::load(pack_.path());
  ASSERT_TRUE(bundle.bosBeforeVoice.has_value());
  EXPECT_EQ(bundle.bosBeforeVoice->front(), 3.0f);
}

TEST_F(PocketTtsConstantsLoaderTest, constantsFilesAreChecked) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> change;
    LoadError::Kind kind;
    std::string text;
    std::int64_t expected = 0;
    std::int64_t actual = 0;
  };
  // A 3-byte table decodes to no floats, so it fails the empty check with actual 0. 1025 values
  // fail the whole-row check instead.
  const Case cases[] = {
      {"no bos_emb", [](const fs::path& bin) { fs::remove(bin / "bos_emb.bin"); }, LoadError::Kind::fileNotFound,
       "bos_emb"},
      {"bos_emb of 124 bytes", [](const fs::path& bin) { writeFile(bin / "bos_emb.bin", floatBytes(31)); },
       LoadError::Kind::invalidSize, "bos_emb", 32, 31},
      {"no table", [](const fs::path& bin) { fs::remove(bin / "text_embed_table.bin"); }, LoadError::Kind::fileNotFound,
       "text_embed_table"},
      {"table of 3 bytes", [](const fs::path& bin) { writeFile(bin / "text_embed_table.bin", "abc"); },
       LoadError::Kind::invalidSize, "text_embed_table", 1024, 0},
      {"table of 1025 values", [](const fs::path& bin) { writeFile(bin / "text_embed_table.bin", floatBytes(1025)); },
       LoadError::Kind::invalidSize, "text_embed_table", 1024, 1025},
      {"no tokenizer", [](const fs::path& bin) { fs::remove(bin / "tokenizer.model"); }, LoadError::Kind::fileNotFound,
       "tokenizer.model"},
      {"bad tokenizer", [](const fs::path& bin) { writeFile(bin / "tokenizer.model", "\x0B"); },
       LoadError::Kind::tokenizerLoadFailed, "SentencePiece model: invalid data"},
      {"short bos_before_voice", [](const fs::path& bin) { writeFile(bin / "bos_before_voice.bin", floatBytes(1023)); },
       LoadError::Kind::invalidSize, "bos_before_voice", 1024, 1023},
  };
  // Each case works on a fresh copy of the fixture pack, so one case's change never reaches the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir pack;
    fs::copy(pack_.path(), pack.path(), fs::copy_options::recursive);
    c.change(pack.path() / "constants_bin");
    try {
      PocketTtsConstantsLoader::load(pack.path());
      ADD_FAILURE() << "loaded";
    } catch (const LoadError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.text(), c.text);
      EXPECT_EQ(error.expected(), c.expected);
      EXPECT_EQ(error.actual(), c.actual);
    }
  }
}

// Header checks run in the parser before any tensor data is read. expected and actual carry the
// compared numbers, such as file size against header length.
TEST(SafetensorsTest, headerDefectsNameTheFileAndTheEntry) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string entry = R"("dtype": "F32", "shape": [1])";
  // Declares 8 bytes while the case supplies 4, so the tensor's absolute end, 8 + header + 8,
  // passes the file size, 8 + header + 4.
  const std::string pastEnd = R"({"t": {)" + entry + R"(, "data_offsets": [0, 8]}})";
  // For an end offset at the int64 maximum, the parser reports kMax as the end instead of the
  // header-shifted sum.
  const std::string nearMax = R"({"t": {)" + entry + R"(, "data_offsets": [0, 9223372036854775807]}})";
  struct Case {
    const char* label;
    std::string bytes;
    LoadError::Kind kind;
    std::string text;  // after "v.safetensors: "; a JSON parse failure is checked by its start
    std::int64_t expected = 0;
    std::int64_t actual = 0;
  };
  // The 2^63 length exceeds the signed maximum, so expected is kMax and actual is the 10-byte
  // file. A 100-byte header in the same file reports 10 against 100.
  const Case cases[] = {
      {"7 bytes", "1234567", LoadError::Kind::invalidSize, "too small", 8, 7},
      {"header length of 2^63", headerLength(std::uint64_t{1} << 63) + "{}", LoadError::Kind::invalidSize,
       "header length 9223372036854775808 exceeds Int.max", kMax, 10},
      {"header longer than the file", headerLength(100) + "{}", LoadError::Kind::invalidSize, "header overflow", 10,
       100},
      {"empty header", headerLength(0), LoadError::Kind::malformed, "header JSON parse failed: "},
      {"array header", withHeader("[1]"), LoadError::Kind::malformed, "header is not a JSON object"},
      {"empty entry", withHeader(R"({"t": {}})"), LoadError::Kind::malformed, "malformed entry 't'"},
      {"dtype not a string", withHeader(R"({"t": {"dtype": 1, "shape": [], "data_offsets": [0, 0]}})"),
       LoadError::Kind::malformed, "malformed entry 't'"},
      {"no shape", withHeader(R"({"t": {"dtype": "F32", "data_offsets": [0, 0]}})"), LoadError::Kind::malformed,
       "malformed entry 't'"},
      {"three offsets", withHeader(R"({"t": {)" + entry + R"(, "data_offsets": [0, 0, 0]}})"),
       LoadError::Kind::malformed, "malformed entry 't'"},
      {"text in shape", withHeader(R"({"t": {"dtype": "F32", "shape": ["a"], "data_offsets": [0, 0]}})"),
       LoadError::Kind::malformed, "bad shape for 't'"},
      {"text in offsets", withHeader(R"({"t": {)" + entry + R"(, "data_offsets": ["a", 0]}})"),
       LoadError::Kind::malformed, "bad offsets for 't'"},
      {"end before begin", withHeader(R"({"t": {)" + entry + R"(, "data_offsets": [4, 2]}})", "12345678"),
       LoadError::Kind::invalidSize, "negative span for 't'", 4, 2},
      {"negative begin", withHeader(R"({"t": {)" + entry + R"(, "data_offsets": [-4, 2]}})", "12345678"),
       LoadError::Kind::invalidSize, "negative offset for 't'", 0, -4},
      {"past the end", withHeader(pastEnd, "1234"), LoadError::Kind::invalidSize, "tensor 't' overflows file",
       static_cast<std::int64_t>(8 + pastEnd.size() + 4), static_cast<std::int64_t>(8 + pastEnd.size() + 8)},
      {"end near 2^63", withHeader(nearMax), LoadError::Kind::invalidSize, "tensor 't' overflows file",
       static_cast<std::int64_t>(8 + nearMax.size()), kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      // The name "v" becomes the "v.safetensors: " prefix of every message.
      internal::parseSafetensors(c.bytes, "v");
      ADD_FAILURE() << "parsed";
    } catch (const LoadError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_TRUE(error.text().starts_with("v.safetensors: " + c.text)) << error.text();
      // A JSON parse failure's text ends with the parser's own message, so only its prefix is
      // compared. Every other case must match exactly.
      if (c.kind != LoadError::Kind::malformed || c.text.back() != ' ') {
        EXPECT_EQ(error.text(), "v.safetensors: " + c.text);
      }
      EXPECT_EQ(error.expected(), c.expected);
      EXPECT_EQ(error.actual(), c.actual);
    }
  }
}

// The __metadata__ object and the non-object member "n" are skipped, and spaces after the JSON are
// accepted.
TEST(SafetensorsTest, metadataAndNonObjectMembersAreIgnored) {
  const std::string header =
      R"({"__metadata__": {"format": "pt"}, "n": 3, "t": {"dtype": "I64", "shape": [1], "data_offsets": [0, 8]}})"
      "   ";
  const auto tensors = internal::parseSafetensors(withHeader(header, int64Bytes(5)), "v");
  ASSERT_EQ(tensors.size(), 1u);
  const internal::SafetensorsTensor& t = tensors.at("t");
  EXPECT_EQ(t.dtype, "I64");
  EXPECT_EQ(t.shape, std::vector<std::int64_t>{1});
  // byteOffset counts from the file start: 8 length bytes plus the header.
  EXPECT_EQ(t.byteOffset, static_cast<std::int64_t>(8 + header.size()));
  EXPECT_EQ(t.byteCount, 8);
}

TEST_F(PocketTtsConstantsLoaderTest, voiceSnapshotsAreReadPerLayer) {
  // The layer part "x" is not a number, so this F16 tensor is skipped instead of failing the dtype
  // check.
  Tensor unrelated{"transformer.layers.x.self_attn/cache", "F16", {1}, "ab"};  // no layer number: ignored
  // Layers listed out of order come back sorted, with layer 0 first.
  writeFile(bin() / "alba.safetensors", safetensors({cache("1", 3),
                                                     offset("1", -2),
                                                     cache("0", 3),
                                                     offset("0", 9),
                                                     unrelated,
                                                     {"other", "F32", {1}, floatBytes(1)}}));
  // "../alba" is sanitized to "alba", so the file in constants_bin is found.
  const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("../alba", pack_.path());
  EXPECT_TRUE(voice.audioPrompt.empty());
  EXPECT_EQ(voice.promptLength, 0);
  ASSERT_TRUE(voice.cacheSnapshot.has_value());
  EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 3);
  ASSERT_EQ(voice.cacheSnapshot->layers.size(), 2u);
  EXPECT_EQ(voice.cacheSnapshot->layers[0].offset, 9);
  // Offsets are read as signed, so -2 round-trips.
  EXPECT_EQ(voice.cacheSnapshot->layers[1].offset, -2);
  EXPECT_EQ(voice.cacheSnapshot->layers[1].cache.size(), 2u * 3 * 16 * 64);
  // Cache floats start at 0.5 and count up, so index 1 holds 1.5.
  EXPECT_EQ(voice.cacheSnapshot->layers[1].cache[1], 1.5f);
}

TEST_F(PocketTtsConstantsLoaderTest, voiceFileDefects) {
  struct Case {
    const char* label;
    std::vector<Tensor> tensors;
    LoadError::Kind kind;
    std::string text;  // after "v.safetensors: "
    std::int64_t expected = 0;
    std::int64_t actual = 0;
  };
  // The header keeps shape [1] and I64 but the data span shrinks to 4 bytes. This passes the shape
  // check and fails the byte count.
  Tensor shortOffset = offset("0");
  shortOffset.bytes.resize(4);
  // The no-caches case reports expected 1, actual 0. The gap case reports expected 2, actual 3 for
  // layers 0, 1 and 3.
  const Case cases[] = {
      {"no caches",
       {offset("0")},
       LoadError::Kind::invalidSize,
       "no transformer.layers.*.self_attn/cache entries",
       1,
       0},
      {"offset missing for layer 1",
       {cache("0"), cache("1"), offset("0")},
       LoadError::Kind::malformed,
       "cache/offset layer indices differ (caches: [0, 1], offsets: [0])"},
      {"gap at layer 2",
       {cache("0"), cache("1"), cache("3"), offset("0"), offset("1"), offset("3")},
       LoadError::Kind::invalidSize,
       "layer indices not contiguous (gap at 2)",
       2,
       3},
      {"cache of rank 4",
       {{"transformer.layers.0.self_attn/cache", "F32", {2, 1, 3, 16}, floatBytes(96)}, offset("0")},
       LoadError::Kind::malformed,
       "unexpected cache shape [2, 1, 3, 16]"},
      {"layers of different length",
       {cache("0", 2), cache("1", 3), offset("0"), offset("1")},
       LoadError::Kind::malformed,
       "cache shape mismatch at layer 1 ([2, 1, 3, 16, 64] vs [2, 1, 2, 16, 64])"},
      {"half-precision cache",
       {cache("0", 2, "F16"), offset("0")},
       LoadError::Kind::malformed,
       "layer 0 cache dtype F16 (want F32)"},
      {"offset of two values",
       {cache("0"), {"transformer.layers.0.self_attn/offset", "I64", {2}, int64Bytes(1) + int64Bytes(2)}},
       LoadError::Kind::malformed,
       "layer 0 offset shape/dtype unexpected ([2], I64)"},
      {"offset of four bytes",
       {cache("0"), shortOffset},
       LoadError::Kind::invalidSize,
       "layer 0 offset holds too few bytes",
       8,
       4},
  };
  // Every case overwrites v.safetensors in the fixture pack before loading it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(bin() / "v.safetensors", safetensors(c.tensors));
    try {
      PocketTtsConstantsLoader::loadVoice("v", pack_.path());
      ADD_FAILURE() << "loaded";
    } catch (const LoadError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.text(), "v.safetensors: " + c.text);
      EXPECT_EQ(error.expected(), c.expected);
      EXPECT_EQ(error.actual(), c.actual);
    }
  }
}

TEST_F(PocketTtsConstantsLoaderTest, voiceNamesAreSanitized) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Letters of any script and "_" survive sanitizing. A name with nothing left reports the name as
  // given, while a sanitized name with no file reports the file it looked for.
  const Case cases[] = {{"../alba", "alba.safetensors"},
                        {"Ünïcödé_名前", "Ünïcödé_名前.safetensors"},
                        {"../.!", "invalid voice name: ../.!"},
                        {"", "invalid voice name: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // No voice files exist in the fixture, so every call must throw fileNotFound.
      PocketTtsConstantsLoader::loadVoice(c.name, pack_.path());
      ADD_FAILURE() << "loaded";
    } catch (const LoadError& error) {
      EXPECT_EQ(error.kind(), LoadError::Kind::fileNotFound);
      EXPECT_EQ(error.text(), c.text);
    }
  }
}

}  // namespace
}  // namespace VoxLattice
