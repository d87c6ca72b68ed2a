#pragma once
// Standard base64 for tests: decoding payloads they read back, encoding payloads they write.
//
//   auto bytes = voxl::testing::base64Decode(event["payload"]);

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voxl::testing {

// Decodes the standard alphabet with padding; throws std::invalid_argument on other text.
std::vector<uint8_t> base64Decode(std::string_view text);
// Standard alphabet with padding.
std::string base64Encode(std::span<const uint8_t> bytes);
// Little-endian signed 16-bit samples of decoded bytes.
std::vector<int16_t> pcm16FromBase64(std::string_view text);

}  // namespace voxl::testing
