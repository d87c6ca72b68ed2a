/*
 * Checks that every factory sets its Kind and that errorDescription() is the prefix followed by
 * the given text, using one table over all nine kinds.
 */
#include "speech/foundation/SortformerError.h"

#include <gtest/gtest.h>

#include <string>

namespace VoxLattice {
namespace {

TEST(SortformerError, descriptionsArePrefixAndMessage) {
  struct Case {
    // Holds the error by value; the table is built from the factories' returned copies.
    SortformerError error;
    SortformerError::Kind kind;
    const char* description;
  };
  const Case cases[] = {
      {SortformerError::modelLoadFailed("x"), SortformerError::Kind::modelLoadFailed,
       "Failed to load Sortformer model: x"},
      {SortformerError::preprocessorFailed("x"), SortformerError::Kind::preprocessorFailed, "Preprocessor failed: x"},
      {SortformerError::inferenceFailed("x"), SortformerError::Kind::inferenceFailed, "Inference failed: x"},
      {SortformerError::invalidState("x"), SortformerError::Kind::invalidState, "Invalid state: x"},
      {SortformerError::configurationError("x"), SortformerError::Kind::configurationError, "Configuration error: x"},
      {SortformerError::insufficientChunkLength("x"), SortformerError::Kind::insufficientChunkLength,
       "Insufficient chunk length: x"},
      {SortformerError::insufficientPredsLength("x"), SortformerError::Kind::insufficientPredsLength,
       "Insufficient preds length: x"},
      {SortformerError::notInitialized(), SortformerError::Kind::notInitialized,
       "Sortformer diarizer not initialized. Call initialize() first."},
      {SortformerError::invalidAudioData(), SortformerError::Kind::invalidAudioData, "Invalid audio data provided."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.errorDescription(), c.description);
  }
  // An empty detail leaves just the prefix, trailing space included.
  EXPECT_EQ(SortformerError::inferenceFailed("").errorDescription(), "Inference failed: ");
}

}  // namespace
}  // namespace VoxLattice
