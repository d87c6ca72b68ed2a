#pragma once
// The header of a safetensors file: tensor name to dtype, shape and absolute byte span.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice::internal {

struct SafetensorsTensor {
  std::string dtype;  // as written, such as "F32" or "I64"
  std::vector<std::int64_t> shape;
  std::int64_t byteOffset = 0;  // from the start of the file
  std::int64_t byteCount = 0;
};

// Throws PocketTtsConstantsLoader::LoadError; every message starts with
// `label` + ".safetensors: ". Spans are checked to lie inside the file.
std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view bytes, const std::string& label);

}  // namespace VoxLattice::internal
