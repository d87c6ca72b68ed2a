#include "speech/diarization-streaming/LSEENDDiarizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "speech/diarization-streaming/LSEENDError.h"
#include "testing/AudioFixtures.h"
#include "testing/LSEENDModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLComputeUnits;
using voxl::testing::LSEENDModelSpec;

constexpr double kLow = 300, kHigh = 2500;

struct Tone {
  double start, end, hz;
};

// A quiet noise floor (as any microphone has) with tones of amplitude 0.3 over the given
// spans, faded in and out over 20 ms. Without the floor, the faint spread of a tone's
// edge would stand out in bands that had only ever seen digital silence.
std::vector<float> recording(double seconds, const std::vector<Tone>& tones, double rate = 8000, float noise = 0.002f) {
  std::vector<float> out(static_cast<std::size_t>(std::lround(seconds * rate)), 0.0f);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-noise, noise);
  if (noise > 0) {
    for (float& v : out) v = uniform(random);
  }
  for (const auto& tone : tones) {
    for (auto i = static_cast<std::size_t>(tone.start * rate);
         i < static_cast<std::size_t>(tone.end * rate) && i < out.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      const double fade = std::clamp(std::min(t - tone.start, tone.end - t) / 0.02, 0.0, 1.0);
      out[i] += static_cast<float>(0.3 * fade * std::sin(2 * M_PI * tone.hz * t));
    }
  }
  return out;
}

// Two speakers taking turns: low 1-3 s, high 4-6 s, low 6.5-8 s; 8.5 s in all.
const std::vector<Tone> kTurns = {{1, 3, kLow}, {4, 6, kHigh}, {6.5, 8, kLow}};

struct Turn {
  std::int64_t speaker, start, end;
  friend bool operator==(const Turn&, const Turn&) = default;
};

std::ostream& operator<<(std::ostream& out, const Turn& t) {
  return out << "{" << t.speaker << ": " << t.start << "-" << t.end << "}";
}

std::vector<Turn> finalizedTurns(DiarizerTimeline& timeline) {
  std::vector<Turn> turns;
  for (const auto& [index, speaker] : timeline.speakers()) {
    for (const auto& s : speaker->finalizedSegments()) turns.push_back({s.speakerIndex, s.startFrame, s.endFrame});
  }
  return turns;
}

class LSEENDDiarizerTest : public ::testing::Test {
 protected:
  std::shared_ptr<const LSEENDModel> makeModel(LSEENDModelSpec spec = {}, const std::string& name = "m") {
    return std::make_shared<const LSEENDModel>(voxl::testing::writeLSEENDModelFolder(dir.path(), name, spec),
                                               MLComputeUnits::cpuOnly);
  }
  voxl::testing::TempDir dir;
};

TEST_F(LSEENDDiarizerTest, takesTheTimelineGeometryFromTheModel) {
  LSEENDDiarizer empty;
  EXPECT_FALSE(empty.isAvailable());
  EXPECT_EQ(empty.timeline().config().numSpeakers, 1);
  EXPECT_FLOAT_EQ(empty.timeline().config().frameDurationSeconds, 0.1f);
  EXPECT_THROW(empty.process(), LSEENDError);
  empty.addAudio({}, 16000.0);  // empty audio is accepted without a model

  auto given = DiarizerTimelineConfig::makeDefault(2, 0.5f);
  given.onsetThreshold = 0.7f;
  LSEENDDiarizer diarizer(makeModel(), given);
  EXPECT_TRUE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.numSpeakers(), 4);
  EXPECT_EQ(diarizer.targetSampleRate(), 8000);
  EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.1f));
  EXPECT_NEAR(*diarizer.modelFrameHz(), 9.99999985098839, 1e-12);
  EXPECT_EQ(diarizer.timeline().config().numSpeakers, 4);
  EXPECT_FLOAT_EQ(diarizer.timeline().config().frameDurationSeconds, 0.1f);
  EXPECT_FLOAT_EQ(diarizer.timeline().config().onsetThreshold, 0.7f);
}

TEST_F(LSEENDDiarizerTest, wholeRecordingFindsTheTurnsAndStreamingAgrees) {
  LSEENDDiarizer diarizer(makeModel());
  const auto audio = recording(8.5, kTurns);
  std::vector<std::array<std::int64_t, 3>> progress;
  auto whole = finalizedTurns(diarizer.processComplete(audio, std::nullopt, false, true,
                                                       [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                                         progress.push_back({done, total, chunks});
                                                       }));
  // 68000 samples and the closing silence make 9 chunks of 8000 samples at the model rate.
  ASSERT_EQ(progress.size(), 9u);
  EXPECT_EQ(progress.front(), (std::array<std::int64_t, 3>{8000, 72000, 1}));
  EXPECT_EQ(progress.back(), (std::array<std::int64_t, 3>{72000, 72000, 9}));
  // Frames of 0.1 s; a tone's edge may land one frame either way.
  ASSERT_EQ(whole.size(), 3u) << ::testing::PrintToString(whole)
                              << ::testing::PrintToString(diarizer.timeline().finalizedPredictions());
  const Turn expected[] = {{0, 10, 30}, {0, 65, 80}, {1, 40, 60}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(whole[i].speaker, expected[i].speaker);
    EXPECT_NEAR(whole[i].start, expected[i].start, 1) << i;
    EXPECT_NEAR(whole[i].end, expected[i].end, 1) << i;
  }
  EXPECT_EQ(diarizer.numFramesProcessed(), 85);  // clipped at the audio's end

  std::mt19937 random(11);
  for (int round = 0; round < 3; ++round) {
    diarizer.reset();
    std::size_t at = 0;
    while (at < audio.size()) {
      std::size_t n = std::min(audio.size() - at, std::uniform_int_distribution<std::size_t>(1, 9000)(random));
      diarizer.addAudio(std::span(audio).subspan(at, n), std::nullopt);
      if (random() % 2) diarizer.process();
      at += n;
    }
    diarizer.finalizeSession();
    EXPECT_EQ(finalizedTurns(diarizer.timeline()), whole) << round;
  }

  // From a file at another rate: decoded and resampled once, the same turns (commas
  // in the expression are escaped for the filter graph).
  voxl::testing::writeAudioFile(
      dir.path() / "turns.wav",
      {.channels =
           {"0.004*(random(0)-0.5)+0.3*sin(2*PI*300*t)*(clip(min(t-1\\,3-t)/0.02\\,0\\,1)+clip(min(t-6.5\\,8-t)/0.02\\,0\\,1))"
            "+0.3*sin(2*PI*2500*t)*clip(min(t-4\\,6-t)/0.02\\,0\\,1)"},
       .sampleRate = 16000,
       .seconds = 8.5});
  auto fromFile = finalizedTurns(diarizer.processComplete(dir.path() / "turns.wav", false, true, {}));
  ASSERT_EQ(fromFile.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(fromFile[i].speaker, whole[i].speaker);
    EXPECT_NEAR(fromFile[i].start, whole[i].start, 1);
    EXPECT_NEAR(fromFile[i].end, whole[i].end, 1);
  }
}

TEST_F(LSEENDDiarizerTest, segmentsEndAtTheAudiosEnd) {
  // Thresholds below the model's resting output over silence: every speaker speaks
  // throughout, including over the silence that closes the stream.
  auto config = DiarizerTimelineConfig::makeDefault(4, 0.1f);
  config.onsetThreshold = config.offsetThreshold = 0.01f;
  LSEENDDiarizer diarizer(makeModel(), config);
  auto audio = recording(1.55, {}, 8000, 0.0f);  // 15.5 frames of digital silence
  auto turns = finalizedTurns(diarizer.processComplete(audio, std::nullopt, false, true, {}));
  const std::vector<Turn> all = {{0, 0, 16}, {1, 0, 16}, {2, 0, 16}, {3, 0, 16}};
  EXPECT_EQ(turns, all);

  // Streamed: the same end however the closing is reached.
  diarizer.reset();
  diarizer.process(audio, 8000.0);
  diarizer.finalizeSession();
  EXPECT_EQ(finalizedTurns(diarizer.timeline()), all);
}

TEST_F(LSEENDDiarizerTest, warmupFramesAreDroppedAcrossChunks) {
  LSEENDModelSpec geometry;
  geometry.convDelay = 12;
  LSEENDDiarizer diarizer(makeModel(geometry));
  auto audio = recording(5, {});
  // Less than one window: nothing.
  EXPECT_FALSE(diarizer.process(std::span(audio).first(4000), std::nullopt));
  EXPECT_EQ(diarizer.numFramesProcessed(), 0);
  // Chunk 1 (8000 + 128 - 80 samples complete it): all 10 rows are warm-up.
  EXPECT_FALSE(diarizer.process(std::span(audio).subspan(4000, 4048), std::nullopt));
  EXPECT_EQ(diarizer.framesFedToModel(), 10);
  auto second = diarizer.process(std::span(audio).subspan(8048, 8000), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->chunkResult.finalizedFrameCount, 8);
  auto third = diarizer.process(std::span(audio).subspan(16048, 8000), std::nullopt);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->chunkResult.finalizedFrameCount, 10);
  EXPECT_EQ(diarizer.numFramesProcessed(), 18);

  auto last = diarizer.finalizeSession();
  EXPECT_TRUE(last);
  const auto frames = diarizer.numFramesProcessed();
  EXPECT_EQ(frames, 31);  // 24048 samples: 30.06 frames, clipped at 31
  EXPECT_FALSE(diarizer.finalizeSession());
  EXPECT_EQ(diarizer.numFramesProcessed(), frames);
}

TEST_F(LSEENDDiarizerTest, completeRunsStartAfreshAndLifecycleHolds) {
  auto model = makeModel();
  LSEENDDiarizer diarizer(model);
  diarizer.processComplete(recording(4, {{1, 3, kHigh}}), std::nullopt, false, true, {});
  EXPECT_EQ(diarizer.timeline().speakers().count(1), 1u);
  // Flag absent and segments present: the earlier speakers go too.
  auto second =
      finalizedTurns(diarizer.processComplete(recording(4, {{1, 3, kLow}}), std::nullopt, std::nullopt, true, {}));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].speaker, 0);
  EXPECT_EQ(diarizer.timeline().speakers().size(), 1u);

  DiarizerTimeline& before = diarizer.timeline();
  diarizer.cleanup();
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_FALSE(diarizer.numSpeakers());
  EXPECT_THROW(diarizer.process(), LSEENDError);
  EXPECT_THROW(diarizer.addAudio(std::vector<float>(10), std::nullopt), LSEENDError);
  EXPECT_EQ(finalizedTurns(diarizer.timeline()), second);  // the results stay

  diarizer.initialize(model);
  EXPECT_NE(&diarizer.timeline(), &before);
  EXPECT_FALSE(diarizer.timeline().hasSegments());
  EXPECT_EQ(diarizer.timeline().speakers().size(), 0u);
}

TEST_F(LSEENDDiarizerTest, enrolmentNamesTheSpeakerItFindsOrRollsBack) {
  LSEENDDiarizer diarizer(makeModel());
  const auto low = recording(3, {{0.5, 2.5, kLow}});
  const auto silence = recording(3, {}, 8000, 0.0f);

  auto alice = diarizer.enrollSpeaker(low, 8000.0, "Alice", false);
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->index, 0);
  EXPECT_EQ(alice->name, "Alice");
  EXPECT_FALSE(diarizer.timeline().hasSegments());

  // A recording continues with Alice kept under her name.
  auto& timeline = diarizer.processComplete(recording(4, {{1, 3, kLow}}), std::nullopt, std::nullopt, true, {});
  ASSERT_EQ(timeline.speakers().count(0), 1u);
  EXPECT_EQ(timeline.speakers().at(0)->name, "Alice");
  const auto turns = finalizedTurns(timeline);

  struct Case {
    const char* label;
    std::vector<float> audio;
    std::optional<std::string> name;
    bool overwrite;
    std::optional<std::int64_t> chosen;  // absent: nothing, everything rolled back
    std::optional<std::string> nameAfter;
  };
  const Case cases[] = {
      {"silence finds nobody", silence, "Bob", true, std::nullopt, "Alice"},
      {"named speaker kept", low, "Bob", false, std::nullopt, "Alice"},
      {"no name keeps the name", low, std::nullopt, false, 0, "Alice"},
      {"overwriting renames", low, "Bob", true, 0, "Bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const bool hadSegments = diarizer.timeline().hasSegments();
    auto speaker = diarizer.enrollSpeaker(c.audio, std::nullopt, c.name, c.overwrite);
    EXPECT_EQ(speaker != nullptr, c.chosen.has_value());
    if (speaker) {
      EXPECT_EQ(speaker->index, *c.chosen);
      EXPECT_FALSE(diarizer.timeline().hasSegments());
    } else if (hadSegments) {
      EXPECT_EQ(finalizedTurns(diarizer.timeline()), turns);  // restored exactly
    }
    EXPECT_EQ(diarizer.timeline().speakers().at(0)->name, c.nameAfter);
  }

  // A found speaker without a name wins over a named one that scores higher.
  auto both = recording(5, {{0.5, 3.5, kLow}, {3.5, 4.5, kHigh}});
  auto carol = diarizer.enrollSpeaker(both, std::nullopt, "Carol", false);
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->index, 1);
  EXPECT_EQ(diarizer.timeline().speakers().at(0)->name, "Bob");
}

}  // namespace
}  // namespace VoxLattice
