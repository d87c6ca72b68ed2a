#pragma once
// Files of the Magpie voice for tests: NumPy .npy arrays (format versions 1 to 3; 16-bit
// floats, 32-bit floats, 32-bit integers) and a "constants" folder of a chosen geometry.
//
//   voxl::testing::TempDir dir;
//   voxl::testing::writeNpy(dir.path() / "a.npy", {2, 3}, {1, 2, 3, 4, 5, 6});
//   voxl::testing::writeMagpieConstants(dir.path() / "constants", {});

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace voxl::testing {

enum class NpyType { f2, f4, i4 };

// A whole .npy file: magic, version, header {'descr': ..., 'fortran_order': False,
// 'shape': (...), } padded to a multiple of 64 bytes, then the values little-endian
// (f2 rounded to nearest even, i4 truncated). `descr` overrides the descriptor text.
std::string npyBytes(const std::vector<std::int64_t>& shape, const std::vector<float>& values,
                     NpyType type = NpyType::f4, int majorVersion = 1, const std::string& descr = {});
void writeNpy(const std::filesystem::path& file, const std::vector<std::int64_t>& shape,
              const std::vector<float>& values, NpyType type = NpyType::f4, int majorVersion = 1);

struct MagpieConstantsSpec {
  std::int64_t dModel = 4;
  std::int64_t speakerContextLength = 3;
  std::int64_t numCodebooks = 2;
  std::int64_t numCodesPerCodebook = 2024;
  // constants.json: absent writes the geometry above; an empty text writes no file.
  std::optional<std::string> constantsJson;
  std::optional<std::string> tokenizerMetadataJson = R"({"eos_token_id": 7})";
};

// Value i of speaker s is s * 1000 + i; value i of codebook k is k * 100000 + i.
float magpieSpeakerValue(int speaker, std::int64_t index);
float magpieCodebookValue(int codebook, std::int64_t index);

// Writes the five speaker files, the codebook files, constants.json and the metadata into
// `folder` (created); returns it.
std::filesystem::path writeMagpieConstants(const std::filesystem::path& folder, const MagpieConstantsSpec& layout);

// Small tokenizer files in `folder` (created); returns it.
//   English  token map: " " 1, "," 2, "." 3, "A"-"Z" 10-35, "h" 40, "ə" 41, "l" 42, "oʊ" 43;
//            dictionary: HELLO -> h ə l oʊ.
//   German   token map: " " 1, "a"-"z" 50-75, "A"-"Z" 80-105, "aʊ" 110, "ɛ" 111, "ʁ" 112, "n" 113;
//            dictionary: haus -> h aʊ s, modern -> m o d ɛ ʁ n; heteronyms: modern.
//   French   token map: " " 1 and the letters of "bonjour" (b 2, o 3, n 4, j 5, u 6, r 7).
//   Mandarin token map: n 1, i 2, h 3, ao 4, zh 5, ong 6, g 7, uo 8, r 9, en 10, tone tokens
//            #1-#5 11-15, A_L 16, b 17, men 18, x 19, ing 20; pinyin ni hao zhong guo ren
//            xing; tones 1-5 -> #1-#5; letters a -> A_L, b -> B_L (not in the map);
//            characters 你 ni3, 好 hao3, 中 zhong1, 国 guo2, 人 ren2, 们 men, 行 xing2 hao4;
//            phrases 你好 ni2 hao3, 中国 zhong1 guo2, 中国人好 zhong4 guo4 ren4 hao4.
std::filesystem::path writeMagpieTokenizerFiles(const std::filesystem::path& folder);

}  // namespace voxl::testing
