#pragma once
// Standard base64 decoding for tests that read payloads back.
//
//   auto bytes = voxl::testing::base64Decode(event["payload"]);

#include <cstdint>
#include <string_view>
#include <vector>

namespace voxl::testing {

// Decodes the standard alphabet with padding; throws std::invalid_argument on other text.
std::vector<uint8_t> base64Decode(std::string_view text);
// Little-endian signed 16-bit samples of decoded bytes.
std::vector<int16_t> pcm16FromBase64(std::string_view text);

}  // namespace voxl::testing
