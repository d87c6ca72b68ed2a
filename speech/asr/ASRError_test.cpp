/*
 * Checks that each factory of the recognition error yields its kind and the exact text of what(),
 * and that the file access error keeps the path it was given.
 */
#include "speech/asr/ASRError.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

TEST(ASRError, rendersEachCaseAsItsMessage) {
  // One underlying error serves both wrapping cases, whose messages must end with its text.
  const std::runtime_error underlying("The file could not be opened.");
  struct Case {
    ASRError error;
    ASRError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {ASRError::processingFailed("Invalid shape"), ASRError::Kind::processingFailed,
       "ASR processing failed: Invalid shape"},
      {ASRError::unsupportedPlatform("Needs a newer system"), ASRError::Kind::unsupportedPlatform,
       "Needs a newer system"},
      {ASRError::streamingConversionFailed(underlying), ASRError::Kind::streamingConversionFailed,
       "Streaming audio conversion failed: The file could not be opened."},
      {ASRError::fileAccessFailed("/tmp/my audio.wav", underlying), ASRError::Kind::fileAccessFailed,
       "Failed to access audio file at /tmp/my audio.wav: The file could not be opened."},
      {ASRError::notInitialized(), ASRError::Kind::notInitialized,
       "AsrManager not initialized. Call initialize() first."},
      {ASRError::invalidAudioData(), ASRError::Kind::invalidAudioData,
       "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
      {ASRError::modelLoadFailed(), ASRError::Kind::modelLoadFailed, "Failed to load Parakeet CoreML models."},
      {ASRError::modelCompilationFailed(), ASRError::Kind::modelCompilationFailed,
       "CoreML model compilation failed after recovery attempts."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    // Compares the full text, so any change to a prefix or a fixed message breaks this test.
    EXPECT_STREQ(c.error.what(), c.message);
  }
  // cases[3] is the file access error; a path containing a space must come back unchanged.
  EXPECT_EQ(cases[3].error.file(), std::filesystem::path("/tmp/my audio.wav"));
}

}  // namespace
}  // namespace VoxLattice
