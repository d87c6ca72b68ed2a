/*
 * Memory-maps a file of 16-bit float embedding rows that follow an 8-byte header. The header holds
 * the vocabulary size and the hidden size, both as little-endian 32-bit values. The constructor
 * checks both against the expected constants, and the file size too, before mapping, so every
 * later row read stays inside the mapping. Rows are converted to float by id, and ids outside the
 * vocabulary give rows of zeros. The mapping lives until the destructor unmaps it.
 */
#include "speech/asr-extra/qwen3/EmbeddingWeights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/ml/MLMultiArrayDataType.h"
#include "speech/asr-extra/qwen3/Qwen3AsrError.h"

namespace VoxLattice {

namespace fs = std::filesystem;

namespace {

// The value is built byte by byte, so the result does not depend on the host's byte order.
std::uint32_t littleEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Reports whatever errno holds at the time of the call.
[[noreturn]] void fail(const char* what, const fs::path& file) {
  throw fs::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

// Closes a descriptor on every path out.
struct Descriptor {
  // Closing this after mmap leaves the mapping valid, since a POSIX mapping outlives its
  // descriptor.
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

EmbeddingWeights::EmbeddingWeights(const fs::path& file) {
  const Descriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (descriptor.fd < 0) fail("cannot open the embeddings file", file);
  struct stat info {};
  if (::fstat(descriptor.fd, &info) != 0) fail("cannot read the embeddings file", file);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // A file shorter than the header cannot hold the two sizes.
  if (size < 8) throw Qwen3AsrError::invalidVocabulary();
  std::uint8_t header[8];
  if (::pread(descriptor.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
    fail("cannot read the embeddings file", file);
  const std::uint32_t vocab = littleEndian32(header), hidden = littleEndian32(header + 4);
  if (vocab != kExpectedVocabSize)
    throw Qwen3AsrError::generationFailed("Embedding vocab size " + std::to_string(vocab) + " != config " +
                                          std::to_string(kExpectedVocabSize));
  if (hidden != kExpectedHiddenSize)
    throw Qwen3AsrError::generationFailed("Embedding hidden size " + std::to_string(hidden) + " != config " +
                                          std::to_string(kExpectedHiddenSize));
  if (size != kExpectedFileSize)
    throw Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " +
                                          std::to_string(kExpectedFileSize) + ", got " + std::to_string(size));
  // The mapping is read-only and private, so the file is never written through it.
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor.fd, 0);
  if (mapping == MAP_FAILED) fail("cannot map the embeddings file", file);
  data_ = static_cast<const std::uint8_t*>(mapping);
  size_ = size;
  vocabSize_ = vocab;
  hiddenSize_ = hidden;
}

EmbeddingWeights::~EmbeddingWeights() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void EmbeddingWeights::embeddingInto(std::int64_t id, std::span<float> out) const {
  const auto hidden = static_cast<std::size_t>(hiddenSize_);
  // `id` is signed and 64-bit, so negative ids also take this path. `out` must hold at least
  // hidden floats, both here and below.
  if (id < 0 || id >= vocabSize_) {
    std::fill_n(out.begin(), hidden, 0.0f);
    return;
  }
  // Rows start at even offsets; copy the halves out rather than cast the pointer.
  std::vector<std::uint16_t> halves(hidden);
  // Row `id` starts after the 8-byte header at `id` times `hidden` times 2 bytes. For example, id
  // 3 starts at byte 8 + 6 * hidden.
  std::memcpy(halves.data(), data_ + 8 + static_cast<std::size_t>(id) * hidden * 2, hidden * 2);
  platform::ml::convertFloat16ToFloat(halves, out.first(hidden));
}

std::vector<float> EmbeddingWeights::embedding(std::int64_t id) const {
  std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
  embeddingInto(id, row);
  return row;
}

// Each id gets its own newly allocated row, in input order.
std::vector<std::vector<float>> EmbeddingWeights::embeddings(std::span<const std::int32_t> ids) const {
  std::vector<std::vector<float>> rows;
  rows.reserve(ids.size());
  for (std::int32_t id : ids) rows.push_back(embedding(id));
  return rows;
}

}  // namespace VoxLattice
