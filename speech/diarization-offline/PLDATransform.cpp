/*
 * Turns 256-value speaker embeddings into 128-value rho rows by running the PldaRho model in
 * batches of at most 32, and scores pairs of rows by cosine similarity. transform checks every
 * embedding's length, then runs a one-row zero warm-up whose failure is only logged. It then
 * slices the list into batches for transformBatch. transformBatch writes rows into an aligned
 * array through its row stride, calls the model, and reads "rho" back through both strides after
 * checking its type and exact shape. Each instance creates its own memory optimizer, which
 * supplies the warm-up's pooled buffer and the aligned batch input.
 */
#include "speech/diarization-offline/PLDATransform.h"

#include <cmath>
#include <exception>
#include <string>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/foundation/ZeroCopyDiarizerFeatureProvider.h"

namespace VoxLattice {

namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Formats a shape for error messages: {2, 128} becomes "[2, 128]", and an empty shape becomes
// "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace

PLDATransform::PLDATransform(std::shared_ptr<const platform::ml::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings) const {
  if (embeddings.empty()) return {};
  // All lengths are checked before any model call, so one bad embedding among many fails the whole
  // call before anything runs.
  for (const std::vector<float>& embedding : embeddings) {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
      throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                          "-dim embeddings, got " + std::to_string(embedding.size()));
    }
  }
  // The warm-up runs on every non-empty call. A failure is logged at debug level and the batches
  // still run, so any error from the batches is the one reported.
  try {
    performWarmup();
  } catch (const std::exception& error) {
    logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
  }
  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  const std::span<const std::vector<float>> all(embeddings);
  // 33 embeddings go as a batch of 32 from index 0 and a batch of 1 from index 32, with their rows
  // appended in order.
  for (std::size_t start = 0; start < all.size(); start += maxBatchSize) {
    const std::size_t count = std::min<std::size_t>(maxBatchSize, all.size() - start);
    for (std::vector<double>& row : transformBatch(all.subspan(start, count))) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<double> PLDATransform::transform(std::span<const float> embedding) const {
  if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
    throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                        "-dim embedding, got " + std::to_string(embedding.size()));
  }
  // The single embedding is wrapped as a one-row list to reuse the batch path; the check above
  // gives the singular message.
  const std::vector<std::vector<float>> one{std::vector<float>(embedding.begin(), embedding.end())};
  std::vector<std::vector<double>> rows = transform(one);
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(std::span<const double> a, std::span<const double> b) {
  if (static_cast<std::int64_t>(a.size()) != rhoDimension || a.size() != b.size()) return 0.0;
  double dot = 0.0;
  double normA = 0.0;
  double normB = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    normA += a[i] * a[i];
    normB += b[i] * b[i];
  }
  // Example: 128 values of 0.5 against a vector of 3 followed by zeros give dot 1.5 and norms
  // sqrt(32) and 3, so the score is 0.5 / sqrt(32).
  const double norms = std::sqrt(normA) * std::sqrt(normB);
  return norms <= 0.0 ? 0.0 : dot / norms;
}

void PLDATransform::performWarmup() const {
  const std::vector<std::int64_t> shape{1, embeddingDimension};
  // The warm-up takes a [1, 256] input from the pool under a name that includes the dimension,
  // then zero-fills it.
  MLMultiArray input = memoryOptimizer_->getPooledBuffer(
      "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), shape, MLMultiArrayDataType::float32);
  input.fill(0.0);
  pldaRhoModel_->prediction(ZeroCopyDiarizerFeatureProvider({{"embeddings", MLFeatureValue(input)}}));
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> embeddings) const {
  const auto n = static_cast<std::int64_t>(embeddings.size());
  if (n == 0) return {};
  if (n > maxBatchSize) {
    throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                    ", got " + std::to_string(n));
  }
  const std::vector<std::int64_t> shape{n, embeddingDimension};
  MLMultiArray input = memoryOptimizer_->createAlignedArray(shape, MLMultiArrayDataType::float32);
  // Rows are written through the array's strides, whatever padding it has.
  float* base = input.data<float>();
  const std::int64_t rowStride = input.strides()[0];
  for (std::int64_t j = 0; j < n; ++j) {
    const std::vector<float>& embedding = embeddings[static_cast<std::size_t>(j)];
    // At most 256 values per row are copied. transform has already checked each length, but a
    // direct transformBatch call does not.
    const std::size_t length = std::min<std::size_t>(embedding.size(), embeddingDimension);
    std::copy_n(embedding.begin(), length, base + j * rowStride);
  }
  const auto output =
      pldaRhoModel_->prediction(ZeroCopyDiarizerFeatureProvider({{"embeddings", MLFeatureValue(input)}}));
  const auto value = output.featureValue("rho");
  const auto rho = value ? value->multiArrayValue() : std::nullopt;
  if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  // The output must hold exactly n rows of 128 floats; anything else is not read.
  if (rho->dataType() != MLMultiArrayDataType::float32 || rho->shape() != std::vector<std::int64_t>{n, rhoDimension}) {
    throw OfflineDiarizationError::processingFailed("PldaRho output rho is " + rho->description() +
                                                    ", expected float32 " + shapeText({n, rhoDimension}));
  }
  const float* values = rho->data<float>();
  // Both output strides are used, so a rho array with padded rows or another layout is still read
  // as [j][d].
  const std::int64_t outStride = rho->strides()[0];
  const std::int64_t inner = rho->strides()[1];
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(n), std::vector<double>(rhoDimension));
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t d = 0; d < rhoDimension; ++d) {
      rows[static_cast<std::size_t>(j)][static_cast<std::size_t>(d)] = values[j * outStride + d * inner];
    }
  }
  return rows;
}

}  // namespace VoxLattice
