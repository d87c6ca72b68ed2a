/*
 * Supplies text pieces for the Mandarin benchmarks: three-byte UTF-8 encoding and a fixed list of
 * pinyin readings.
 */
#include "bench/tts/MandarinBenchText.h"

namespace voxl::bench {

std::string threeByteUtf8(std::uint32_t scalar) {
  std::string out;
  // For example, 0x4E2D gives 0xE4, 0xB8, 0xAD.
  out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
  out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  return out;
}

const std::vector<std::string>& mandarinReadings() {
  static const std::vector<std::string> readings = {"zhōng", "guó", "rén", "mín", "de",  "shì", "yī", "bù",    "le",
                                                    "zài",   "yǒu", "wǒ",  "tā",  "zhè", "lǜ",  "ér", "shuāng"};
  return readings;
}

}  // namespace voxl::bench
