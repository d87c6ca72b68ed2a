#pragma once
// The error type of the Sortformer diarizer: its configuration, models, state update
// and diarizer. Each kind's message is a fixed prefix followed by the detail.
//
//   throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
//   // what(): "Inference failed: Missing speaker_preds or speaker_preds_out"

#include <stdexcept>
#include <string>

namespace VoxLattice {

class SortformerError : public std::runtime_error {
 public:
  enum class Kind {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData,
  };

  static SortformerError modelLoadFailed(const std::string& message);
  static SortformerError preprocessorFailed(const std::string& message);
  static SortformerError inferenceFailed(const std::string& message);
  static SortformerError invalidState(const std::string& message);
  static SortformerError configurationError(const std::string& message);
  static SortformerError insufficientChunkLength(const std::string& message);
  static SortformerError insufficientPredsLength(const std::string& message);
  static SortformerError notInitialized();
  static SortformerError invalidAudioData();

  Kind kind() const { return kind_; }
  // The message given to the factory; empty for notInitialized and invalidAudioData.
  const std::string& detail() const { return detail_; }
  // The same text as what().
  std::string errorDescription() const { return what(); }

 private:
  SortformerError(Kind kind, const std::string& prefix, std::string detail)
      : std::runtime_error(prefix + detail), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace VoxLattice
