/*
 * Builds tone recordings in which a small generated model hears the 440 Hz tone as speaker 0 and
 * the 2000 Hz tone as speaker 1, then checks the diarizer end to end. The tests cover
 * whole-recording timing, streamed and whole runs giving the same predictions, behaviour before
 * and after initialisation, refused model shapes, two diarizers sharing one loaded model,
 * enrolment, and sample-rate conversion. Each test writes the model into a fresh temporary folder
 * in SetUp and initializes its own diarizers from it.
 */
#include "speech/diarization-streaming/SortformerDiarizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "speech/foundation/SortformerError.h"
#include "testing/AudioFixtures.h"
#include "testing/SortformerModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::TempDir;

constexpr float kSortformerLow = 440.0f;    // the small model's speaker 0
constexpr float kSortformerHigh = 2000.0f;  // its speaker 1

struct Piece {
  // A zero frequency makes the piece silent rather than a 0 Hz tone.
  float frequency;  // 0: silence
  double seconds;
};

std::vector<float> recording(const std::vector<Piece>& pieces) {
  std::vector<float> samples;
  for (const Piece& piece : pieces) {
    // The sample count is rounded to the nearest sample, so 1.5 s gives exactly 24000 samples at
    // 16 kHz.
    const auto count = static_cast<std::size_t>(std::lround(piece.seconds * 16000.0));
    for (std::size_t i = 0; i < count; ++i) {
      // Time is measured from the start of the whole recording rather than the piece, so a tone's
      // phase depends on where its piece starts.
      const double t = static_cast<double>(samples.size()) / 16000.0;
      samples.push_back(
          piece.frequency > 0 ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * piece.frequency * t)) : 0.0f);
    }
  }
  return samples;
}

// 8 s in all: low 0-2 s, high 2-4 s, silence 4-5 s, low 5-6.5 s, silence 6.5-8 s.
const std::vector<Piece> kTwoTones = {
    {kSortformerLow, 2.0}, {kSortformerHigh, 2.0}, {0, 1.0}, {kSortformerLow, 1.5}, {0, 1.5}};

// "speaker: start-end" per finalized segment, times in frames.
std::vector<std::string> segments(DiarizerTimeline& timeline) {
  std::vector<std::string> out;
  for (const auto& [index, speaker] : timeline.speakers())
    for (const auto& segment : speaker->finalizedSegments())
      out.push_back(std::to_string(index) + ": " + std::to_string(segment.startFrame) + "-" +
                    std::to_string(segment.endFrame));
  return out;
}

class SortformerDiarizerTest : public ::testing::Test {
 protected:
  // The empty option set gives the builder's default model, written under the same name that
  // initialize() is later given.
  void SetUp() override { modelFolder_ = voxl::testing::writeSortformerModel(dir_.path(), "Sortformer_v2.1", {}); }
  std::unique_ptr<SortformerDiarizer> initialized() {
    auto diarizer = std::make_unique<SortformerDiarizer>();
    diarizer->initialize(modelFolder_);
    return diarizer;
  }

  TempDir dir_;
  std::filesystem::path modelFolder_;
};

TEST_F(SortformerDiarizerTest, wholeRecordingOfTwoTonesPutsTurnsAtTheRightTimes) {
  auto diarizer = initialized();
  std::vector<std::int64_t> progress;
  const auto samples = recording(kTwoTones);
  DiarizerTimeline& timeline = diarizer->processComplete(
      samples, 16000.0, std::nullopt, true, [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
        EXPECT_EQ(total, static_cast<std::int64_t>(samples.size()));
        // Only the last call's values are kept, so the expectation below checks the final progress
        // report.
        progress = {done, chunks};
      });
  // 8 s: 801 mel frames, 15 chunks of 6 frames plus the last chunk's 7 look-ahead frames.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{15 * 48 * 160, 15}));
  // 15 chunks of 6 confirmed frames, plus the last chunk's 7 look-ahead frames: 90 + 7 = 97.
  EXPECT_EQ(diarizer->numFramesProcessed(), 97);
  // 0.08 s frames: low tone 0-2 s and 5-6.5 s, high tone 2-4 s, each within a frame.
  const auto found = segments(timeline);
  ASSERT_EQ(found.size(), 3u) << ::testing::PrintToString(found);
  const auto speakers = timeline.speakers();
  ASSERT_TRUE(speakers.count(0) && speakers.count(1));
  const auto low = speakers.at(0)->finalizedSegments();
  const auto high = speakers.at(1)->finalizedSegments();
  ASSERT_EQ(low.size(), 2u);
  ASSERT_EQ(high.size(), 1u);
  // A tolerance of 0.08 s is one model frame, the reciprocal of the 12.5 Hz model frame rate.
  EXPECT_NEAR(low[0].startTime(), 0.0f, 0.08f);
  EXPECT_NEAR(low[0].endTime(), 2.0f, 0.08f);
  EXPECT_NEAR(high[0].startTime(), 2.0f, 0.08f);
  EXPECT_NEAR(high[0].endTime(), 4.0f, 0.08f);
  EXPECT_NEAR(low[1].startTime(), 5.0f, 0.08f);
  EXPECT_NEAR(low[1].endTime(), 6.5f, 0.08f);
}

TEST_F(SortformerDiarizerTest, streamedPiecesGiveTheWholeRecordingsFrames) {
  std::vector<Piece> pieces;
  for (int i = 0; i < 10; ++i) pieces.insert(pieces.end(), {{kSortformerLow, 2.5}, {kSortformerHigh, 2.0}, {0, 1.5}});
  const auto samples = recording(pieces);  // 60 s: 6001 mel frames
  auto whole = initialized();
  // No rate is given, so the samples are taken at the configuration's 16 kHz.
  DiarizerTimeline& expected = whole->processComplete(samples, std::nullopt, std::nullopt, true, nullptr);
  // (6001 - 56) / 48 = 123 chunks: 738 confirmed frames and 7 look-ahead frames.
  ASSERT_EQ(whole->numFramesProcessed(), 745);
  const auto expectedRows = expected.finalizedPredictions();
  const auto expectedSegments = segments(expected);

  // 7680 samples is exactly one chunk core (48 mel frames of 160 samples), so each piece lines up
  // with a chunk. 999 lines up with nothing, so chunks and frames straddle piece boundaries.
  for (const std::size_t pieceSize : {std::size_t{7680}, std::size_t{999}}) {
    SCOPED_TRACE(pieceSize);
    auto streamed = initialized();
    for (std::size_t at = 0; at < samples.size(); at += pieceSize) {
      const std::size_t count = std::min(pieceSize, samples.size() - at);
      streamed->process(std::span<const float>(samples).subspan(at, count), 16000.0);
    }
    // Without finalizing, the stream would stop short of the end padding and last look-ahead that
    // processComplete applies, and the frame count would not reach 745.
    streamed->finalizeSession();
    EXPECT_EQ(streamed->numFramesProcessed(), 745);
    const auto rows = streamed->timeline().finalizedPredictions();
    ASSERT_EQ(rows.size(), expectedRows.size());
    // Rows are compared within 1e-5 rather than exactly, which allows for small floating-point
    // differences between the two paths.
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_NEAR(rows[i], expectedRows[i], 1e-5f) << i;
    EXPECT_EQ(segments(streamed->timeline()), expectedSegments);
  }
}

TEST_F(SortformerDiarizerTest, lifecycleBeforeAndAfterInitialisation) {
  SortformerDiarizer diarizer;
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.targetSampleRate(), 16000);
  EXPECT_NEAR(*diarizer.modelFrameHz(), 12.5, 1e-5);
  EXPECT_EQ(diarizer.numSpeakers(), 4);
  const auto second = recording({{kSortformerLow, 1.0}});
  // Audio may be buffered before initialisation. An empty enrolment returns absent rather than
  // throwing, while the calls below that need the model throw notInitialized.
  EXPECT_NO_THROW(diarizer.addAudio(second, 16000.0));
  EXPECT_EQ(diarizer.enrollSpeaker({}, 16000.0, "Alice", false), nullptr);
  auto expectNotInitialized = [](auto call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
      EXPECT_EQ(error.kind(), SortformerError::Kind::notInitialized);
    }
  };
  expectNotInitialized([&] { diarizer.process(); });
  expectNotInitialized([&] { diarizer.finalizeSession(); });
  expectNotInitialized([&] { diarizer.processComplete(second, 16000.0, std::nullopt, true, nullptr); });
  expectNotInitialized([&] { diarizer.enrollSpeaker(second, 16000.0, "Alice", false); });

  diarizer.initialize(modelFolder_);
  EXPECT_TRUE(diarizer.isAvailable());
  diarizer.addAudio(second, 16000.0);
  // 16000 samples give 101 centred frames, short of the 104 the first chunk needs (48 core plus 56
  // right context).
  EXPECT_FALSE(diarizer.process());  // 1 s is short of the first chunk and its look-ahead
  EXPECT_EQ(diarizer.numFramesProcessed(), 0);
  // The first chunk needs 104 mel frames; frame 103 is centred on sample 16480 and its
  // window reaches sample 16680.
  const auto more = recording({{kSortformerLow, 1.0}});
  // This brings the total to 16679 samples, one short of frame 103's complete window, so the next
  // process() still has nothing to run. The single sample added after it completes the window.
  diarizer.addAudio(std::span<const float>(more).first(679));
  EXPECT_FALSE(diarizer.process());
  diarizer.addAudio(std::span<const float>(more).subspan(679, 1));
  const auto update = diarizer.process();
  ASSERT_TRUE(update);
  // The first chunk confirms 6 model frames and keeps its 7 look-ahead frames tentative.
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
  EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
  diarizer.addAudio(std::span<const float>(more).subspan(680));
  // Finalizing pads the tail and runs what is left, so it returns an update once. After that it
  // returns absent and leaves the rows as they were.
  EXPECT_TRUE(diarizer.finalizeSession());
  const auto rows = diarizer.timeline().finalizedPredictions();
  EXPECT_FALSE(diarizer.finalizeSession());  // the second call changes nothing
  EXPECT_EQ(diarizer.timeline().finalizedPredictions(), rows);

  diarizer.cleanup();
  // cleanup() releases the models, so process() reports notInitialized again.
  EXPECT_FALSE(diarizer.isAvailable());
  expectNotInitialized([&] { diarizer.process(); });
}

TEST_F(SortformerDiarizerTest, modelsForOtherShapesAreRefused) {
  SortformerConfig balanced = SortformerConfig::balancedV2_1();
  SortformerDiarizer diarizer(balanced);
  // The models are loaded for the default shapes and handed to a diarizer configured for the
  // balanced shapes, so installing them must fail and leave the diarizer unavailable.
  const auto models = SortformerModels::load(SortformerConfig::defaultConfig(), modelFolder_);
  try {
    diarizer.initialize(models);
    ADD_FAILURE() << "no error";
  } catch (const SortformerError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Configuration error: the models were made for chunks of 112 mel frames, a FIFO of 40 and a cache of "
              "188 rows; the diarizer needs 112, 188 and 188");
  }
  EXPECT_FALSE(diarizer.isAvailable());
  SortformerConfig invalid;
  // A cache length this large fails validate(), so the constructor throws before any model is
  // involved.
  invalid.spkcacheLen = 25000;
  EXPECT_THROW(SortformerDiarizer{invalid}, SortformerError);
}

TEST_F(SortformerDiarizerTest, diarizersSharingOneLoadedModelRunAtOnce) {
  const auto models = SortformerModels::load(SortformerConfig::defaultConfig(), modelFolder_);
  std::vector<Piece> lowFirst, highFirst;
  for (int i = 0; i < 5; ++i) {
    lowFirst.insert(lowFirst.end(), {{kSortformerLow, 1.5}, {kSortformerHigh, 1.0}, {0, 0.5}});
    highFirst.insert(highFirst.end(), {{kSortformerHigh, 0.7}, {0, 1.3}, {kSortformerLow, 1.0}});
  }
  // The two recordings differ in order and timing so that any mixing between the diarizers would
  // show in the results.
  const std::vector<std::vector<float>> inputs = {recording(lowFirst), recording(highFirst)};
  std::vector<std::vector<float>> expected;
  for (const auto& input : inputs) {
    SortformerDiarizer alone;
    alone.initialize(models);
    // Reference predictions come from each input run alone on the same shared models.
    expected.push_back(alone.processComplete(input, std::nullopt, std::nullopt, true, nullptr).finalizedPredictions());
  }
  std::vector<SortformerDiarizer> diarizers(2);
  std::vector<std::vector<float>> results(2);
  {
    // Each jthread joins when this scope ends, so both threads have finished before results is
    // compared.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < 2; ++i) {
      diarizers[i].initialize(models);
      threads.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round)
          results[i] =
              diarizers[i].processComplete(inputs[i], std::nullopt, false, true, nullptr).finalizedPredictions();
      });
    }
  }
  EXPECT_EQ(results, expected);
}

TEST_F(SortformerDiarizerTest, enrolledSpeakersKeepTheirSlotsThroughAWholeRecording) {
  auto diarizer = initialized();
  const auto alice = diarizer->enrollSpeaker(recording({{kSortformerLow, 2.0}}), 16000.0, "Alice", false);
  const auto bob = diarizer->enrollSpeaker(recording({{kSortformerHigh, 2.0}}), 16000.0, "Bob", false);
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(alice->index, 0);
  EXPECT_EQ(bob->index, 1);
  // Enrolment names timeline speakers but leaves no segments and counts no processed frames.
  EXPECT_FALSE(diarizer->timeline().hasSegments());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  // The enrolled voices stay as rows in the FIFO or speaker cache. This is what makes the
  // recording's tones land in the enrolled slots.
  EXPECT_GT(diarizer->state().fifoLength + diarizer->state().spkcacheLength, 0);  // the voices stay in the state

  // Right after enrolment the named speakers stay, with the recording's segments.
  DiarizerTimeline& timeline = diarizer->processComplete(recording(kTwoTones), 16000.0, std::nullopt, true, nullptr);
  auto speakers = timeline.speakers();
  ASSERT_TRUE(speakers.count(0) && speakers.count(1));
  EXPECT_EQ(speakers.at(0)->name, "Alice");
  EXPECT_EQ(speakers.at(1)->name, "Bob");
  EXPECT_EQ(speakers.at(0)->finalizedSegments().size(), 2u);

  // A second run starts afresh: chunks have run since the last reset.
  diarizer->processComplete(recording(kTwoTones), 16000.0, std::nullopt, true, nullptr);
  speakers = timeline.speakers();
  ASSERT_TRUE(speakers.count(0));
  EXPECT_FALSE(speakers.at(0)->name.has_value());

  // Told not to keep them, enrolled speakers go at once.
  ASSERT_TRUE(diarizer->enrollSpeaker(recording({{kSortformerLow, 2.0}}), 16000.0, "Alice", false));
  diarizer->processComplete(recording(kTwoTones), 16000.0, false, true, nullptr);
  EXPECT_FALSE(timeline.speakers().at(0)->name.has_value());
}

TEST_F(SortformerDiarizerTest, failedEnrolmentRestoresStateBuffersAndTimeline) {
  auto diarizer = initialized();
  ASSERT_TRUE(diarizer->enrollSpeaker(recording({{kSortformerLow, 2.0}}), 16000.0, "Alice", false));
  // A session under way: segments in the timeline, rows in the FIFO, audio buffered.
  diarizer->process(recording({{kSortformerLow, 1.5}, {kSortformerHigh, 1.5}, {kSortformerLow, 0.3}}), 16000.0);
  ASSERT_TRUE(diarizer->timeline().hasSegments());
  const SortformerStreamingState stateBefore = diarizer->state();
  const auto rowsBefore = diarizer->timeline().finalizedPredictions();
  const auto tentativeBefore = diarizer->timeline().tentativePredictions();
  const auto segmentsBefore = segments(diarizer->timeline());
  const auto framesBefore = diarizer->numFramesProcessed();

  struct Case {
    const char* name;
    std::vector<Piece> voice;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"not enough audio", {{kSortformerHigh, 0.5}}, "Bob"},
      {"no speech", {{0, 2.0}}, "Bob"},
      {"matches Alice, no overwriting", {{kSortformerLow, 2.0}}, "Carol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diarizer->enrollSpeaker(recording(c.voice), 16000.0, c.named, false), nullptr);
    EXPECT_EQ(diarizer->state(), stateBefore);
    EXPECT_EQ(diarizer->numFramesProcessed(), framesBefore);
    EXPECT_EQ(diarizer->timeline().finalizedPredictions(), rowsBefore);
    EXPECT_EQ(diarizer->timeline().tentativePredictions(), tentativeBefore);
    EXPECT_EQ(segments(diarizer->timeline()), segmentsBefore);
    EXPECT_EQ(diarizer->timeline().speakers().at(0)->name, "Alice");
  }

  // The stream goes on where it stopped: the buffered audio was kept.
  auto reference = initialized();
  ASSERT_TRUE(reference->enrollSpeaker(recording({{kSortformerLow, 2.0}}), 16000.0, "Alice", false));
  reference->process(recording({{kSortformerLow, 1.5}, {kSortformerHigh, 1.5}, {kSortformerLow, 0.3}}), 16000.0);
  const auto more = recording({{kSortformerLow, 1.0}});
  diarizer->process(more, 16000.0);
  reference->process(more, 16000.0);
  EXPECT_EQ(diarizer->timeline().finalizedPredictions(), reference->timeline().finalizedPredictions());

  // With overwriting, the matched speaker takes the new name.
  const auto carol = diarizer->enrollSpeaker(recording({{kSortformerLow, 2.0}}), 16000.0, "Carol", true);
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->index, 0);
  EXPECT_EQ(carol->name, "Carol");
  // After a successful enrolment the timeline holds no segments, even though a session was under
  // way.
  EXPECT_FALSE(diarizer->timeline().hasSegments());
}

TEST_F(SortformerDiarizerTest, audioFileAndOtherRatesAreConverted) {
  const auto path = dir_.path() / "tone.wav";
  voxl::testing::writeAudioFile(path, {.channels = {"0.5*sin(2*PI*440*t)"}, .sampleRate = 44100, .seconds = 3.0});
  auto diarizer = initialized();
  // The 44.1 kHz file is converted to 16 kHz. A single low-tone segment starting at 0 s shows that
  // the timing survives conversion.
  DiarizerTimeline& timeline = diarizer->processComplete(path, std::nullopt, true, nullptr);
  ASSERT_TRUE(timeline.speakers().count(0));
  const auto fromFile = timeline.speakers().at(0)->finalizedSegments();
  ASSERT_EQ(fromFile.size(), 1u);
  EXPECT_NEAR(fromFile[0].startTime(), 0.0f, 0.08f);

  // 8 kHz samples come out as 16 kHz: the same number of frames as 3 s at 16 kHz.
  std::vector<float> slow(24000);
  for (std::size_t i = 0; i < slow.size(); ++i)
    slow[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / 8000.0f);
  diarizer->processComplete(slow, 8000.0, false, true, nullptr);
  // 24000 samples at 8 kHz become 48000 at 16 kHz, giving 301 frames. (301 - 56) / 48 rounds down
  // to 5 chunks: 5 * 6 + 7 = 37 frames.
  EXPECT_EQ(diarizer->numFramesProcessed(), 37);  // (301 - 56) / 48 = 5 chunks: 30 + 7 frames
}

}  // namespace
}  // namespace VoxLattice
