/*
 * Tests that a state can be stored, replaced and read back; that reopening restarts a stream; that
 * closing an unknown identifier does nothing; and that the cap refuses only new identifiers and
 * leaves no entry behind until a close frees a slot.
 */
#include "speech/vad/VadStreamRegistry.h"

#include <gtest/gtest.h>

#include "speech/vad/VadError.h"

namespace VoxLattice {
namespace {

// processedSamples alone tells the stored states apart.
VadStreamState stateAt(std::int64_t processed) {
  VadStreamState s;
  s.processedSamples = processed;
  return s;
}

TEST(VadStreamRegistry, openUpdateGetClose) {
  VadStreamRegistry streams;
  EXPECT_FALSE(streams.get("mic"));
  streams.open("mic", stateAt(5));
  streams.update("mic", stateAt(9));
  EXPECT_EQ(streams.get("mic")->processedSamples, 9);
  streams.open("mic", stateAt(0));  // a second open restarts the stream
  EXPECT_EQ(streams.get("mic")->processedSamples, 0);
  streams.close("mic");
  streams.close("never-opened");
  EXPECT_FALSE(streams.get("mic"));
  EXPECT_EQ(streams.count(), 0u);
}

TEST(VadStreamRegistry, theNumberOfOpenStreamsIsCapped) {
  VadStreamRegistry streams(2);
  streams.open("a", stateAt(1));
  streams.open("b", stateAt(1));
  try {
    streams.open("c", stateAt(1));
    FAIL() << "no error";
  } catch (const VadError& e) {
    EXPECT_EQ(e.kind(), VadError::Kind::tooManyStreams);
    EXPECT_STREQ(e.what(), "Too many open VAD streams (limit 2); close a stream before opening another");
  }
  EXPECT_FALSE(streams.get("c"));
  // "a" is already open, so it is replaced even at the cap.
  EXPECT_NO_THROW(streams.open("a", stateAt(2)));  // reopening is not a new stream
  streams.close("b");
  EXPECT_NO_THROW(streams.open("c", stateAt(1)));
  EXPECT_EQ(streams.count(), 2u);
}

}  // namespace
}  // namespace VoxLattice
