#pragma once
// Standard base64 (RFC 4648 alphabet, with padding, no line breaks).

#include <cstdint>
#include <span>
#include <string>

namespace audiohelper::internal {

std::string base64Encode(std::span<const uint8_t> bytes);

}  // namespace audiohelper::internal
