/*
 * Loads a Kokoro voice pack by copying a file's raw bytes into floats, and hands out one row as
 * two style vectors. load checks only the byte count. The constructor enforces exactly 510 * 256
 * values, so every pack has whole rows for slice to index.
 */
#include "speech/tts/voices/kokoro/ZododiVavVoicePack.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <system_error>

#include "speech/tts/voices/kokoro/common/ZododiVavConstants.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"

namespace VoxLattice {
namespace fs = std::filesystem;

// The bytes are copied into floats unchanged, so the file's little-endian layout reads correctly
// only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "voice packs are read as little-endian floats");

namespace {
constexpr std::size_t kRows = ZododiVavConstants::voicePackRows;
constexpr std::size_t kCols = ZododiVavConstants::voicePackCols;
constexpr std::size_t kHalf = kCols / 2;
}  // namespace

ZododiVavVoicePack ZododiVavVoicePack::load(const fs::path& file) {
  std::error_code unreadable;
  // If the existence check itself fails, the error code absorbs it and the pack is reported as
  // missing.
  if (!fs::exists(file, unreadable)) throw ZododiVavError::voicePackMissing(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read the file", file, std::make_error_code(std::errc::io_error));
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("cannot read the file", file, std::make_error_code(std::errc::io_error));
  if (bytes.size() % sizeof(float) != 0) {
    throw ZododiVavError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                           " is not a multiple of sizeof(Float)=" + std::to_string(sizeof(float)));
  }
  std::vector<float> values(bytes.size() / sizeof(float));
  // The copy is skipped for an empty file; such a file then fails the constructor's count check.
  if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return ZododiVavVoicePack(std::move(values));
}

ZododiVavVoicePack::ZododiVavVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
  if (storage_.size() != kRows * kCols) {
    throw ZododiVavError::invalidVoicePack("expected " + std::to_string(kRows * kCols) + " fp32 elements, got " +
                                           std::to_string(storage_.size()));
  }
}

ZododiVavVoicePack::Style ZododiVavVoicePack::slice(std::int64_t count) const {
  // Example: count 100 gives row 99, which starts at 99 * 256 = 25344. Counts below 1 use row 0,
  // and counts above 510 use row 509.
  const auto row = static_cast<std::size_t>(std::clamp<std::int64_t>(count - 1, 0, kRows - 1));
  const float* start = storage_.data() + row * kCols;
  // The first 128 values of the row become styleTimbre and the last 128 become styleS, listed in
  // Style's member order.
  return {std::vector<float>(start + kHalf, start + kCols), std::vector<float>(start, start + kHalf)};
}

}  // namespace VoxLattice
