#include "speech/asr-streaming/internal/StreamingEngineSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace VoxLattice {
namespace {

TEST(StreamingEngineSupport, flushRemainderConsumesExactlyWhatReachedTheChunk) {
  // Samples are numbered from 1 (the padding is 0). More than a chunk is pending when the
  // flush starts, as when audio arrives after the engine's whole-chunk loop looked, and a
  // second thread appends while each chunk is processed, as the engine's appendAudio does.
  constexpr std::size_t kChunk = 4;
  std::mutex mutex;
  std::vector<float> pending = {1, 2, 3, 4, 5, 6};
  float next = 7;
  std::vector<float> processed;
  const auto processChunk = [&](std::span<const float> chunk) {
    EXPECT_EQ(chunk.size(), kChunk);
    std::copy_if(chunk.begin(), chunk.end(), std::back_inserter(processed), [](float v) { return v != 0.0f; });
    if (next > 12) return;
    std::thread appender([&] {
      std::lock_guard lock(mutex);
      pending.push_back(next++);
      pending.push_back(next++);
    });
    appender.join();
  };
  for (int flushes = 0; flushes < 10; ++flushes) {
    {
      std::lock_guard lock(mutex);
      if (pending.empty()) break;
    }
    StreamingEngineSupport::flushRemainder(mutex, pending, kChunk, processChunk);
  }
  std::vector<float> appended;
  for (float v = 1; v < next; ++v) appended.push_back(v);
  EXPECT_EQ(processed, appended);  // each once, in order
  EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace VoxLattice
