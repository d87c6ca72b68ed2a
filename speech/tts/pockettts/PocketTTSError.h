#pragma once
// The PocketTTS voice's one error type. Each case carries one detail text, inserted
// unchanged into the description.
//
//   throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
//   // what(): "Model PocketTTS constants not loaded not found"

#include <stdexcept>
#include <string>

namespace VoxLattice {

class PocketTTSError : public std::runtime_error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  // "Download failed: " + detail
  static PocketTTSError downloadFailed(const std::string& detail);
  // "Model " + detail + " is corrupted"
  static PocketTTSError corruptedModel(const std::string& detail);
  // "Model " + detail + " not found"
  static PocketTTSError modelNotFound(const std::string& detail);
  // "Processing failed: " + detail
  static PocketTTSError processingFailed(const std::string& detail);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The same text as what().
  std::string errorDescription() const { return what(); }

 private:
  PocketTTSError(Kind kind, std::string detail, const std::string& description)
      : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace VoxLattice
