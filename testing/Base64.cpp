/*
 * Converts between bytes and standard padded base64 for test payloads. pcm16FromBase64 builds on
 * base64Decode, pairing the decoded bytes into 16-bit samples.
 */
#include "testing/Base64.h"

#include <stdexcept>
#include <string>

namespace voxl::testing {

std::vector<uint8_t> base64Decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) throw std::invalid_argument("base64 length is not a multiple of 4");
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // '=' ends decoding; the check allows it only in the last two positions.
    if (c == '=') {
      if (i + 2 < text.size()) throw std::invalid_argument("base64 padding in the middle");
      break;
    }
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) throw std::invalid_argument("not a base64 character");
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    // Six bits are added per character; once eight or more are held, the top byte is emitted and
    // `count` keeps the leftover bits. "TQ==" yields 12 bits, one byte, and 4 unused bits.
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<uint8_t>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

std::string base64Encode(std::span<const uint8_t> bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t chunk = (static_cast<uint32_t>(bytes[i]) << 16) |
                           (i + 1 < bytes.size() ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < bytes.size() ? static_cast<uint32_t>(bytes[i + 2]) : 0);
    text += alphabet[(chunk >> 18) & 63];
    text += alphabet[(chunk >> 12) & 63];
    // One trailing byte gives two characters plus "==", two trailing bytes give three plus "=".
    text += i + 1 < bytes.size() ? alphabet[(chunk >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? alphabet[chunk & 63] : '=';
  }
  return text;
}

std::vector<int16_t> pcm16FromBase64(std::string_view text) {
  const auto bytes = base64Decode(text);
  // An odd final byte is dropped by the integer division.
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Low byte first: bytes 0x34, 0x12 give 0x1234.
    samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

}  // namespace voxl::testing
