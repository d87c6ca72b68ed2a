/*
 * Decodes Base64 by shifting each alphabet symbol's six bits into a buffer and emitting a byte
 * whenever eight or more bits are pending; characters outside the alphabet are skipped.
 */
#include "speech/diarization-offline/internal/Base64.h"

namespace VoxLattice::internal {

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64IgnoringUnknown(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t symbols = 0;
  bool padded = false;
  for (const char c : text) {
    if (c == '=') {
      padded = true;
      continue;
    }
    const int value = sextet(c);
    if (value < 0) continue;
    if (padded) return std::nullopt;  // data after the padding
    // Only the pending low bits are read, so bits shifted out of the 32-bit buffer do not matter;
    // two symbols give 12 bits, one byte, and the last 4 bits are dropped.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  if (symbols % 4 == 1) return std::nullopt;  // six bits cannot make a byte
  return bytes;
}

}  // namespace VoxLattice::internal
