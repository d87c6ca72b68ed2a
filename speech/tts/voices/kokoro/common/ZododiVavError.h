#pragma once
// The one error type of the Kokoro voice, also raised by the Mandarin front end and the
// Kokoro resource downloader. Every message begins "ZododiVav ".
//
//   throw ZododiVavError::modelNotLoaded("KokoroAlbert.mlmodelc");
//   // "ZododiVav model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first."

#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace VoxLattice {

class ZododiVavError : public std::runtime_error {
 public:
  enum class Kind {
    modelNotLoaded,
    downloadFailed,
    vocabMissing,
    vocabParseFailed,
    voicePackMissing,
    invalidVoicePack,
    phonemeSequenceTooLong,
    inputProcessingFailed,
    acousticFramesExceedCap,
    predictionFailed,
    unexpectedOutputShape,
    audioConversionFailed,
  };

  // "ZododiVav model '<what>' not loaded. Call initialize() first."
  static ZododiVavError modelNotLoaded(const std::string& what);
  // "ZododiVav download failed: <text>"
  static ZododiVavError downloadFailed(const std::string& text);
  // "ZododiVav vocab.json not found at <path>."
  static ZododiVavError vocabMissing(const std::filesystem::path& path);
  // "ZododiVav vocab.json at <path> is malformed: <text>"
  static ZododiVavError vocabParseFailed(const std::filesystem::path& path, const std::string& text);
  // "ZododiVav voice pack not found at <path>."
  static ZododiVavError voicePackMissing(const std::filesystem::path& path);
  // "ZododiVav voice pack is invalid: <text>"
  static ZododiVavError invalidVoicePack(const std::string& text);
  // "ZododiVav phoneme sequence has <count> characters (max 510)."
  static ZododiVavError phonemeSequenceTooLong(std::int64_t count);
  // "ZododiVav input processing failed: <text>"
  static ZododiVavError inputProcessingFailed(const std::string& text);
  // "ZododiVav PostAlbert produced T_a=<have> frames > MAX_FRAMES=<cap>. Chunk the input."
  static ZododiVavError acousticFramesExceedCap(std::int64_t have, std::int64_t cap);
  // "ZododiVav stage '<stage>' failed: <the underlying error's message>"; the underlying
  // error itself travels along.
  static ZododiVavError predictionFailed(const std::string& stage, std::exception_ptr underlying);
  // "ZododiVav stage '<stage>' returned unexpected shape (expected <expected>, got <got>)."
  static ZododiVavError unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                              const std::string& got);
  // "ZododiVav audio conversion failed: <text>"
  static ZododiVavError audioConversionFailed(const std::string& text);

  Kind kind() const { return kind_; }
  // The text payload (what, text, stage), empty where there is none.
  const std::string& detail() const { return detail_; }
  // The file location of vocabMissing, vocabParseFailed, voicePackMissing.
  const std::filesystem::path& path() const { return path_; }
  // The integers of phonemeSequenceTooLong (count) and acousticFramesExceedCap (have, cap).
  std::int64_t count() const { return first_; }
  std::int64_t cap() const { return second_; }
  // The prediction's own error (predictionFailed only).
  const std::exception_ptr& underlying() const { return underlying_; }

 private:
  ZododiVavError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind_;
  std::string detail_;
  std::filesystem::path path_;
  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
  std::exception_ptr underlying_;
};

}  // namespace VoxLattice
