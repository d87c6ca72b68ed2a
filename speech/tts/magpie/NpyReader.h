#pragma once
// Reads NumPy .npy arrays (format versions 1.0 to 3.0) of 16-bit floats, 32-bit floats
// or 32-bit integers in row-major order, every element as a 32-bit float.
//
//   auto array = NpyReader::read(folder / "speaker_0.npy");
//   array.assertShape({110, 768}, "speaker_0.npy");
//
// Every format error is MagpieError::invalidNpyFile(label, reason).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice {

class NpyReader {
 public:
  NpyReader() = delete;

  enum class DType { float16, float32, int32 };
  static int bytesPerElement(DType type) { return type == DType::float16 ? 2 : 4; }

  struct Array {
    std::vector<std::int64_t> shape;
    DType dtype = DType::float32;  // as the file declared it
    std::vector<float> data;       // row-major

    std::int64_t count() const { return static_cast<std::int64_t>(data.size()); }
    // MagpieError::invalidNpyFile(label, "expected shape [a, b], got [c, d]") unless equal.
    void assertShape(const std::vector<std::int64_t>& expected, const std::string& label) const;
  };

  // The file's bytes parsed with its name as the label; a file that cannot be opened or
  // read is thrown as std::filesystem::filesystem_error with the system's cause.
  static Array read(const std::filesystem::path& file);
  static Array parse(std::string_view data, const std::string& sourceLabel);
};

}  // namespace VoxLattice
