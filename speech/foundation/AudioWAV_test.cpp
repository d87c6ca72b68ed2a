/*
 * Checks AudioWAV::data byte for byte against a WAV header built here field by field, followed by
 * little-endian 16-bit samples. It also checks that rates the header cannot hold throw
 * AudioConverterError.
 */
#include "speech/foundation/AudioWAV.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speech/foundation/AudioConverterError.h"

namespace VoxLattice {
namespace {

// Callers pass the header's derived sizes directly: riffSize is 36 plus the data bytes, and
// byteRate is twice the rate for mono 16-bit audio.
std::vector<std::uint8_t> header(std::uint32_t riffSize, std::uint32_t rate, std::uint32_t byteRate,
                                 std::uint32_t dataSize) {
  std::vector<std::uint8_t> h;
  // Byte by byte: GCC 12 misreads a range insert here as an overflow.
  auto text = [&](const char* t) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(t[i]));
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    h.push_back(static_cast<std::uint8_t>(v));
    h.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  text("RIFF");
  u32(riffSize);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(byteRate);
  u16(2);
  u16(16);
  text("data");
  u32(dataSize);
  return h;
}

// Casting to uint16 gives the two's-complement bits, which are stored low byte first, so -1
// becomes 0xFF 0xFF.
std::vector<std::uint8_t> withSamples(std::vector<std::uint8_t> bytes, std::initializer_list<std::int16_t> values) {
  for (std::int16_t v : values) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v)));
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
  }
  return bytes;
}

TEST(AudioWAV, writesTheHeaderAndPeakNormalisedSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> samples;
    double rate;
    std::vector<std::uint8_t> expected;
  };
  // Worked values: 0.5 / 0.5 = 1 gives 32767, and -0.25 / 0.5 × 32767 = -16383.5 is truncated
  // toward zero to -16383. The rate 22050.9 is written as 22050, and its byte rate 44101.8 as
  // 44101. With a peak of 1, 0.25 × 32767 = 8191.75 gives 8191.
  const Case cases[] = {
      {"peak 0.5 scales to full", {0.5f, -0.25f}, 24000.0, withSamples(header(40, 24000, 48000, 4), {32767, -16383})},
      {"zeros stay zeros", {0.0f, 0.0f, 0.0f}, 16000.0, withSamples(header(42, 16000, 32000, 6), {0, 0, 0})},
      {"empty is the header alone", {}, 16000.0, header(36, 16000, 32000, 0)},
      {"rate truncated, -1 is -32767",
       {-1.0f, 0.25f},
       22050.9,
       withSamples(header(40, 22050, 44101, 4), {-32767, 8191})},
      {"NaN is silence and not the peak",
       {nan, 0.5f, -0.5f},
       16000.0,
       withSamples(header(42, 16000, 32000, 6), {0, 32767, -32767})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AudioWAV::data(c.samples, c.rate), c.expected);
  }
}

TEST(AudioWAV, refusesRatesTheHeaderCannotHold) {
  const float one = 1.0f;
  // 2^31 itself is outside the range, and NaN fails every comparison, so each of these rates
  // throws.
  for (double rate : {0.0, -16000.0, 2147483648.0, std::nan("")}) {
    SCOPED_TRACE(rate);
    EXPECT_THROW(AudioWAV::data({&one, 1}, rate), AudioConverterError);
  }
}

}  // namespace
}  // namespace VoxLattice
