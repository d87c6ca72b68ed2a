#pragma once
// The diarization error type. It lives with the foundation because the aligned-array
// helpers report their allocation and view failures with it, and every diarizer
// above builds on the foundation.
//
//   throw DiarizerError::processingFailed("empty chunk");  // "Processing failed: empty chunk"

#include <stdexcept>
#include <string>

namespace VoxLattice {

class DiarizerError : public std::runtime_error {
 public:
  enum class Kind {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
  };

  static DiarizerError processingFailed(const std::string& detail);
  static DiarizerError notInitialized();
  static DiarizerError modelDownloadFailed();
  static DiarizerError modelCompilationFailed();
  static DiarizerError embeddingExtractionFailed();
  static DiarizerError invalidAudioData();
  static DiarizerError memoryAllocationFailed();
  static DiarizerError invalidArrayBounds();

  Kind kind() const { return kind_; }
  // The detail of processingFailed; empty for the other kinds.
  const std::string& detail() const { return detail_; }

 private:
  DiarizerError(Kind kind, const std::string& message, std::string detail = {})
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace VoxLattice
