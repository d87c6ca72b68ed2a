/*
 * Builds version-4 identifiers from sixteen random bytes and converts them to and from the
 * 36-character hyphenated text form. Parsing accepts either case and printing always writes upper
 * case, so a parse and print round trip normalizes the case.
 */
#include "speech/foundation/UUID.h"

#include <sys/random.h>

#include <random>

namespace VoxLattice {

UUID UUID::random() {
  UUID id;
  auto& bytes = id.bytes_;
  // The kernel's generator; a seeded engine only where it cannot answer.
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
  }
  // These bits are forced after either source, so every result carries version 4 and the variant
  // bits whatever the generator produced.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  UUID id;
  size_t pos = 0;
  for (size_t i = 0; i < id.bytes_.size(); ++i) {
    // Hyphens come before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping. With the length
    // fixed at 36, pos is at most 34 for the last byte, so text[pos + 1] stays in range.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int high = hexValue(text[pos]);
    const int low = hexValue(text[pos + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes_[i] = static_cast<std::uint8_t>(high * 16 + low);
    pos += 2;
  }
  return id;
}

std::string UUID::string() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace VoxLattice
