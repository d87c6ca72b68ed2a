#pragma once
// Text pieces for the Mandarin benchmarks' synthesised dictionaries.

#include <cstdint>
#include <string>
#include <vector>

namespace voxl::bench {

// The UTF-8 bytes of a scalar from U+0800 to U+FFFF (three bytes), such as a hanzi.
std::string threeByteUtf8(std::uint32_t scalar);

// Tone-marked pinyin readings of the sizes the real tables hold (2 to 7 bytes).
const std::vector<std::string>& mandarinReadings();

}  // namespace voxl::bench
