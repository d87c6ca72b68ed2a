#pragma once
// The error type of whole-file diarization.
//
//   throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
//   // what(): "Invalid batch size: embeddingBatchSize must be > 0"

#include <stdexcept>
#include <string>

namespace VoxLattice {

class OfflineDiarizationError : public std::runtime_error {
 public:
  enum class Kind {
    modelNotLoaded,
    invalidConfiguration,
    invalidBatchSize,
    processingFailed,
    exportFailed,
    noSpeechDetected
  };

  static OfflineDiarizationError modelNotLoaded(const std::string& detail);
  static OfflineDiarizationError invalidConfiguration(const std::string& detail);
  static OfflineDiarizationError invalidBatchSize(const std::string& detail);
  static OfflineDiarizationError processingFailed(const std::string& detail);
  static OfflineDiarizationError exportFailed(const std::string& detail);
  static OfflineDiarizationError noSpeechDetected();

  Kind kind() const { return kind_; }
  // The text the case carries; empty for noSpeechDetected.
  const std::string& detail() const { return detail_; }

 private:
  OfflineDiarizationError(Kind kind, const std::string& message, std::string detail)
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace VoxLattice
