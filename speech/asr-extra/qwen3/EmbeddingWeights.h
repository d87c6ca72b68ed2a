#pragma once
// The Qwen3 token embedding table, "qwen3_asr_embeddings.bin": two little-endian
// 32-bit sizes (vocabulary 151936, hidden 1024), then one row of 1024 half-precision
// floats per token id; exactly 311,164,936 bytes.
//
//   auto weights = std::make_shared<const EmbeddingWeights>(folder / "qwen3_asr_embeddings.bin");
//   std::vector<float> row = weights->embedding(151644);
//
// The file is mapped read-only rather than copied into memory (the same checks, the
// same bytes); rows are converted to float when looked up. Immutable: share it freely.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace VoxLattice {

class EmbeddingWeights {
 public:
  static constexpr std::uint64_t kExpectedVocabSize = 151936;
  static constexpr std::uint64_t kExpectedHiddenSize = 1024;
  static constexpr std::uint64_t kExpectedFileSize = 8 + kExpectedVocabSize * kExpectedHiddenSize * 2;

  // Throws Qwen3AsrError::invalidVocabulary for fewer than 8 bytes, generationFailed for
  // a header or size that does not match, and std::filesystem::filesystem_error when the
  // file cannot be read.
  explicit EmbeddingWeights(const std::filesystem::path& file);
  ~EmbeddingWeights();
  EmbeddingWeights(const EmbeddingWeights&) = delete;
  EmbeddingWeights& operator=(const EmbeddingWeights&) = delete;

  std::int64_t vocabSize() const { return vocabSize_; }
  std::int64_t hiddenSize() const { return hiddenSize_; }

  // hiddenSize floats; zeros for an id outside the table.
  std::vector<float> embedding(std::int64_t id) const;
  // The same, written into `out` (hiddenSize floats).
  void embeddingInto(std::int64_t id, std::span<float> out) const;
  std::vector<std::vector<float>> embeddings(std::span<const std::int32_t> ids) const;

 private:
  std::int64_t vocabSize_ = 0;
  std::int64_t hiddenSize_ = 0;
  const std::uint8_t* data_ = nullptr;  // the whole file, header included
  std::size_t size_ = 0;
};

}  // namespace VoxLattice
