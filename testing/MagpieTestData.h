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
std::filesystem::path writeMagpieConstants(const std::filesystem::path& folder, const MagpieConstantsSpec& spec);

}  // namespace voxl::testing
