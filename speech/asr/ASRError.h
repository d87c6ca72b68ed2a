#pragma once
// The recognition error type, also raised by the vocabulary, streaming, offline diarization
// and additional recognisers.
//
//   throw ASRError::processingFailed("Invalid encoder output shape");
//   // what(): "ASR processing failed: Invalid encoder output shape"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace VoxLattice {

class ASRError : public std::runtime_error {
 public:
  enum class Kind {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  static ASRError processingFailed(const std::string& message);
  // The message is the description, unchanged.
  static ASRError unsupportedPlatform(const std::string& message);
  static ASRError streamingConversionFailed(const std::exception& underlying);
  // The description shows the file's path and the underlying error's description.
  static ASRError fileAccessFailed(const std::filesystem::path& file, const std::exception& underlying);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  Kind kind() const { return kind_; }
  // The message of processingFailed and unsupportedPlatform, or the underlying error's
  // description for the two cases that wrap one; empty otherwise.
  const std::string& detail() const { return detail_; }
  // The file of fileAccessFailed; empty otherwise.
  const std::filesystem::path& file() const { return file_; }

 private:
  ASRError(Kind kind, const std::string& message, std::string detail = {}, std::filesystem::path file = {});

  Kind kind_;
  std::string detail_;
  std::filesystem::path file_;
};

}  // namespace VoxLattice
