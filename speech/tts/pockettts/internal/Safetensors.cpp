/*
 * Reads a safetensors header: an 8-byte little-endian length, that many bytes of JSON object, then
 * tensor data. Each entry other than __metadata__ must carry a string dtype, an array shape and a
 * two-element data_offsets; offsets relative to the data after the header become absolute file
 * offsets, checked to end inside the file. Every failure is a LoadError whose message starts with
 * the label prefix; the result map is ordered by tensor name.
 */
#include "speech/tts/pockettts/internal/Safetensors.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "speech/tts/pockettts/PocketTtsConstantsLoader.h"

namespace VoxLattice::internal {
namespace {

using LoadError = PocketTtsConstantsLoader::LoadError;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// A JSON number as an integer (fractions truncated); nothing when it is no number or
// lies outside the signed 64-bit range.
std::optional<std::int64_t> integerOf(const nlohmann::json& value) {
  // nlohmann keeps unsigned, signed and floating numbers apart; unsigned values above the int64
  // maximum are refused.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kInt64Max)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    // The literals are ±2^63 as doubles; 2^63 itself is refused because it does not fit, while
    // -2^63 is kept. 3.9 gives 3 and -0.5 gives 0.
    if (!std::isfinite(v) || v < -9.2233720368547758e18 || v >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view bytes, const std::string& label) {
  const std::string prefix = label + ".safetensors: ";
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (size < 8) throw LoadError::invalidSize(prefix + "too small", 8, size);
  std::uint64_t headerLength = 0;
  // Byte 0 is least significant: bytes 10 00 00 00 00 00 00 00 give 16.
  for (int i = 7; i >= 0; --i) {
    headerLength = (headerLength << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
  }
  if (headerLength > static_cast<std::uint64_t>(kInt64Max)) {
    throw LoadError::invalidSize(prefix + "header length " + std::to_string(headerLength) + " exceeds Int.max",
                                 kInt64Max, size);
  }
  const auto n = static_cast<std::int64_t>(headerLength);
  // size is at least 8 here, so size - 8 cannot overflow.
  if (n > size - 8) throw LoadError::invalidSize(prefix + "header overflow", size, n);

  nlohmann::json header;
  try {
    header = nlohmann::json::parse(bytes.substr(8, static_cast<std::size_t>(n)));
  } catch (const nlohmann::json::exception& error) {
    throw LoadError::malformed(prefix + "header JSON parse failed: " + error.what());
  }
  if (!header.is_object()) throw LoadError::malformed(prefix + "header is not a JSON object");

  const std::int64_t dataStart = 8 + n;  // at most `size`
  std::map<std::string, SafetensorsTensor> tensors;
  for (const auto& [name, entry] : header.items()) {
    // Non-object values are skipped silently, not reported.
    if (name == "__metadata__" || !entry.is_object()) continue;
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (entry.empty() || dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
        offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
      throw LoadError::malformed(prefix + "malformed entry '" + name + "'");
    }
    SafetensorsTensor tensor;
    tensor.dtype = dtype->get<std::string>();
    for (const auto& dimension : *shape) {
      const auto value = integerOf(dimension);
      if (!value) throw LoadError::malformed(prefix + "bad shape for '" + name + "'");
      tensor.shape.push_back(*value);
    }
    const auto begin = integerOf((*offsets)[0]);
    const auto end = integerOf((*offsets)[1]);
    if (!begin || !end) throw LoadError::malformed(prefix + "bad offsets for '" + name + "'");
    // A reversed pair is reported as a negative span before the sign of begin is looked at.
    if (*end < *begin) throw LoadError::invalidSize(prefix + "negative span for '" + name + "'", *begin, *end);
    if (*begin < 0) throw LoadError::invalidSize(prefix + "negative offset for '" + name + "'", 0, *begin);
    // end >= begin >= 0 here, so only the sum can overflow; report it saturated.
    if (*end > size - dataStart) {
      const std::int64_t actual = *end > kInt64Max - dataStart ? kInt64Max : dataStart + *end;
      throw LoadError::invalidSize(prefix + "tensor '" + name + "' overflows file", size, actual);
    }
    tensor.byteOffset = dataStart + *begin;
    tensor.byteCount = *end - *begin;
    tensors.emplace(name, std::move(tensor));
  }
  return tensors;
}

}  // namespace VoxLattice::internal
