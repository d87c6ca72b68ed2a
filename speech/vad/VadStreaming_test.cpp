// Streaming voice activity on the probe model: a chunk of constant value p has probability p.

#include <gtest/gtest.h>

#include "speech/vad/VadManager.h"
#include "testing/TempDir.h"
#include "testing/VadProbeModel.h"

namespace VoxLattice {
namespace {

using Kind = VadStreamEvent::Kind;

// dir_ is declared before vad_, so it is constructed first and its path exists when the probe
// model is written.
class VadStreamingTest : public ::testing::Test {
 protected:
  VadStreamingTest()
      : vad_(VadConfig::defaultConfig(), platform::ml::MLModel::load(internal::writeProbeModel(dir_.path(), "probe"))) {
  }

  // Feeds one 4096-sample chunk per probability; returns (chunk index, event) pairs.
  std::vector<std::pair<std::size_t, VadStreamEvent>> feed(
      const std::vector<float>& probabilities,
      const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) {
    std::vector<std::pair<std::size_t, VadStreamEvent>> events;
    auto state = VadManager::makeStreamState();
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
      // Each call gets exactly one chunk, so it runs the model once and can produce at most one
      // event.
      auto result = vad_.processStreamingChunk(std::vector<float>(4096, probabilities[i]), state, config);
      EXPECT_FLOAT_EQ(result.probability, probabilities[i]);
      EXPECT_LE(result.events.size(), 1u);
      if (result.event) events.emplace_back(i, *result.event);
      state = std::move(result.state);
    }
    return events;
  }

  voxl::testing::TempDir dir_;
  VadManager vad_;
};

std::vector<float> repeated(std::initializer_list<std::pair<float, int>> runs) {
  std::vector<float> p;
  for (auto [value, count] : runs) p.insert(p.end(), static_cast<std::size_t>(count), value);
  return p;
}

TEST_F(VadStreamingTest, startAndEndEvents) {
  struct Expected {
    std::size_t chunk;
    Kind kind;
    std::int64_t sampleIndex;
    double time;
  };
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    std::vector<Expected> events;
  };
  // Ten silent chunks: speech starts at 10*4096 - 1600 = 39360, which is 2.46 s. Ending case:
  // silence starts at 40960 and the end event is 40960 + 1600 = 42560. The silence run, counted
  // from the end of its first chunk (45056), reaches 12288 samples, which is at least the 12000
  // needed, only at the end of chunk 13. The 0.75 chunk lies between exit 0.70 and enter 0.85.
  const std::vector<Case> cases = {
      {"speech from the first chunk", repeated({{0.9f, 2}}), {{0, Kind::speechStart, 0, 0.0}}},
      {"speech after ten silent chunks", repeated({{0.1f, 10}, {0.9f, 1}}), {{10, Kind::speechStart, 39360, 2.46}}},
      {"end on the fourth silent chunk",
       repeated({{0.9f, 10}, {0.1f, 6}}),
       {{0, Kind::speechStart, 0, 0.0}, {13, Kind::speechEnd, 42560, 2.66}}},
      {"speech inside a silence run restarts it",
       repeated({{0.9f, 1}, {0.1f, 2}, {0.9f, 1}, {0.1f, 4}}),
       {{0, Kind::speechStart, 0, 0.0}, {7, Kind::speechEnd, 17984, 1.124}}},
      {"a chunk between the thresholds neither cancels nor advances the run",
       repeated({{0.9f, 1}, {0.1f, 1}, {0.75f, 1}, {0.1f, 2}}),
       {{0, Kind::speechStart, 0, 0.0}, {4, Kind::speechEnd, 5696, 0.356}}},
      {"silence outside speech changes nothing", repeated({{0.1f, 5}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = feed(c.probabilities);
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].first, c.events[i].chunk);
      EXPECT_EQ(events[i].second.kind, c.events[i].kind);
      EXPECT_EQ(events[i].second.sampleIndex, c.events[i].sampleIndex);
      // value_or(-1) makes a missing time fail the comparison.
      EXPECT_DOUBLE_EQ(events[i].second.time.value_or(-1), c.events[i].time);
    }
  }
}

TEST_F(VadStreamingTest, timesAreRoundedOrLeftOut) {
  auto config = VadSegmentationConfig::defaultConfig();
  config.speechPadding = 0.0;
  auto state = VadManager::makeStreamState();
  // Sample 12345 is 0.7715625 s, which the test expects as 0.772.
  state.processedSamples = 12345;  // the next chunk starts at sample 12345
  auto result = vad_.processStreamingChunk(std::vector<float>(4096, 0.9f), state, config, true, 3);
  ASSERT_TRUE(result.event);
  EXPECT_EQ(result.event->sampleIndex, 12345);
  EXPECT_DOUBLE_EQ(*result.event->time, 0.772);
  // The original state is passed again, so speech starts anew; this time no time is asked for.
  result = vad_.processStreamingChunk(std::vector<float>(4096, 0.9f), state, config, false);
  ASSERT_TRUE(result.event);
  EXPECT_FALSE(result.event->time);
}

TEST_F(VadStreamingTest, shortChunksWaitForAWholeChunk) {
  auto state = VadManager::makeStreamState();
  // 1000 samples are less than a chunk, so they are only buffered.
  auto result =
      vad_.processStreamingChunk(std::vector<float>(1000, 0.9f), state, VadSegmentationConfig::defaultConfig());
  EXPECT_EQ(result.state.processedSamples, 1000);
  EXPECT_EQ(result.state.pendingSamples.size(), 1000u);
  EXPECT_FALSE(result.event);
  EXPECT_EQ(result.state.modelState, VadState::initial());  // the model has not run
  // 1000 + 3096 = 4096 completes the first chunk, and speech starts at sample 0.
  result =
      vad_.processStreamingChunk(std::vector<float>(3096, 0.9f), result.state, VadSegmentationConfig::defaultConfig());
  ASSERT_TRUE(result.event);
  EXPECT_EQ(result.event->sampleIndex, 0);
  EXPECT_TRUE(result.state.pendingSamples.empty());
}

// Any cut of a stream into calls gives the events and state of 4096-sample chunks.
TEST_F(VadStreamingTest, mixedChunkSizesEqualOneFixedSizeStream) {
  // 0.5 is below the 0.70 exit threshold, so it counts as silence.
  const auto probabilities =
      repeated({{0.1f, 3}, {0.9f, 5}, {0.5f, 1}, {0.1f, 2}, {0.9f, 1}, {0.1f, 6}, {0.95f, 4}, {0.1f, 5}});
  std::vector<float> audio;
  for (float p : probabilities) audio.insert(audio.end(), 4096, p);
  auto run = [&](const std::vector<std::size_t>& sizes) {
    std::vector<VadStreamEvent> events;
    auto state = VadManager::makeStreamState();
    std::size_t at = 0;
    for (std::size_t k = 0; at < audio.size(); ++k) {
      // The sizes repeat in a cycle, and the last call is cut to the audio that remains.
      const auto n = std::min(sizes[k % sizes.size()], audio.size() - at);
      auto result =
          vad_.processStreamingChunk(std::span(audio).subspan(at, n), state, VadSegmentationConfig::defaultConfig());
      if (!result.events.empty()) {
        EXPECT_EQ(result.event, result.events.back());
      }
      events.insert(events.end(), result.events.begin(), result.events.end());
      state = std::move(result.state);
      at += n;
    }
    return std::make_pair(events, state);
  };
  const auto [fixedEvents, fixedState] = run({4096});
  ASSERT_EQ(fixedEvents.size(), 4u);
  EXPECT_EQ(fixedEvents[1].kind, Kind::speechEnd);
  // {4095, 4097} moves every call boundary one sample off the chunk boundaries.
  for (const auto& sizes : std::vector<std::vector<std::size_t>>{{1000, 5000, 12000, 3}, {17000}, {4095, 4097}}) {
    const auto [events, state] = run(sizes);
    EXPECT_EQ(events, fixedEvents) << sizes[0];
    EXPECT_EQ(state, fixedState) << sizes[0];
  }
}

TEST_F(VadStreamingTest, failuresLeaveTheCallersState) {
  VadManager none(VadConfig::defaultConfig(), nullptr);
  // The state is const, so a throwing call cannot have changed it.
  const auto state = VadManager::makeStreamState();
  EXPECT_THROW(
      none.processStreamingChunk(std::vector<float>(4096, 0.9f), state, VadSegmentationConfig::defaultConfig()),
      VadError);
  auto bad = VadSegmentationConfig::defaultConfig();
  // A negative padding fails validation before any audio is processed.
  bad.speechPadding = -1;
  EXPECT_THROW(vad_.processStreamingChunk(std::vector<float>(4096, 0.9f), state, bad), VadError);
}

}  // namespace
}  // namespace VoxLattice
