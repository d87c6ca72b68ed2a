/*
 * Checks that each DiarizerError factory yields its own Kind and exact what() text.
 */
#include "speech/foundation/DiarizerError.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

TEST(DiarizerError, rendersEachCaseAsItsMessage) {
  struct Case {
    DiarizerError error;
    DiarizerError::Kind kind;
    const char* message;
  };
  // processingFailed("x") shows the detail appended after the fixed prefix; every other case must
  // match its fixed message exactly.
  const Case cases[] = {
      {DiarizerError::processingFailed("x"), DiarizerError::Kind::processingFailed, "Processing failed: x"},
      {DiarizerError::notInitialized(), DiarizerError::Kind::notInitialized,
       "Diarization system not initialized. Call initialize() first."},
      {DiarizerError::modelDownloadFailed(), DiarizerError::Kind::modelDownloadFailed,
       "Failed to download required models."},
      {DiarizerError::modelCompilationFailed(), DiarizerError::Kind::modelCompilationFailed,
       "Failed to compile CoreML models."},
      {DiarizerError::embeddingExtractionFailed(), DiarizerError::Kind::embeddingExtractionFailed,
       "Failed to extract speaker embedding from audio."},
      {DiarizerError::invalidAudioData(), DiarizerError::Kind::invalidAudioData, "Invalid audio data provided."},
      {DiarizerError::memoryAllocationFailed(), DiarizerError::Kind::memoryAllocationFailed,
       "Failed to allocate ANE-aligned memory."},
      {DiarizerError::invalidArrayBounds(), DiarizerError::Kind::invalidArrayBounds,
       "Array bounds exceeded for zero-copy view."},
  };
  // Kind and message are checked separately, so a factory that paired the right text with the
  // wrong kind would still fail.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.message);
  }
}

}  // namespace
}  // namespace VoxLattice
