#pragma once
// A random (version 4) universally unique identifier, compared and hashed by value.
//
//   VoxLattice::UUID id = VoxLattice::UUID::random();
//   id.string();  // "1B4E28BA-2FA1-4D2C-883F-0016D3CCA427"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace VoxLattice {

class UUID {
 public:
  UUID() = default;  // all zero bytes
  static UUID random();
  // Parses the 36-character 8-4-4-4-12 form (either case); absent for anything else.
  static std::optional<UUID> fromString(std::string_view text);

  // Upper-case hexadecimal in 8-4-4-4-12 groups.
  std::string string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace VoxLattice

template <>
struct std::hash<VoxLattice::UUID> {
  size_t operator()(const VoxLattice::UUID& id) const noexcept {
    size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
