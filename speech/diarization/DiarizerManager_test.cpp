/*
 * Tests DiarizerManager end to end on synthetic recordings of pure tones over seeded noise, using
 * segmentation and embedding test models written into a fresh temporary directory for each test.
 * Each test builds its own diarizer, runs performCompleteDiarization or extractSpeakerEmbedding,
 * and checks segment count, timing, speaker ids, embeddings, debug-only result fields and the
 * exact DiarizerError kinds and messages. Speaker ids and DER are checked against the turns that
 * generated the audio.
 */
#include "speech/diarization/DiarizerManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <set>

#include "speech/diarization/DiarizationDER.h"
#include "speech/diarization/SpeakerUtilities.h"
#include "speech/foundation/DiarizerError.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

// One speaker turn in seconds. The speaker string picks the tone in toneRecording and also serves
// as the reference label when DER is computed.
struct Turn {
  const char* speaker;  // "low" (500 Hz) or "high" (1500 Hz)
  double start;
  double end;
};

// A recording of pure tones, one per speaker, over faint noise.
std::vector<float> toneRecording(const std::vector<Turn>& turns, double seconds) {
  // The length is truncated to whole samples, so 25 s gives 400000 samples.
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  // The fixed seed makes the noise, and so every result, the same on each run.
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 0.001f);
  for (auto& s : samples) s = noise(rng);
  for (const Turn& t : turns) {
    // Any name other than "low" gets the 1500 Hz tone.
    const double hz = std::string(t.speaker) == "low" ? 500 : 1500;
    // Turn bounds are rounded to the nearest sample and the end is exclusive, so a 0.5 to 6.0 s
    // turn covers samples 8000 to 95999.
    const auto first = static_cast<std::size_t>(std::lround(t.start * 16000));
    const auto last = static_cast<std::size_t>(std::lround(t.end * 16000));
    for (std::size_t n = first; n < last; ++n) {
      // The phase comes from the absolute sample index, and the tone is added to the noise already
      // in the buffer rather than replacing it.
      samples[n] += 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / 16000.0));
    }
  }
  return samples;
}

class DiarizerManagerTest : public ::testing::Test {
 protected:
  // Each call writes both test models into the fixture's directory and loads them through the
  // two-path load overload. The argument lets a test change the embedding model.
  DiarizerModels models(voxl::testing::SpectralEmbeddingModel embedding = {}) const {
    return DiarizerModels::load(voxl::testing::writeToneSegmentationModel(dir_.path(), {}),
                                voxl::testing::writeSpectralEmbeddingModel(dir_.path(), embedding));
  }

  // The directory lives as long as the fixture, so every model written in a test stays on disk
  // until that test ends.
  voxl::testing::TempDir dir_;
};

// Fails the test when the call returns normally. A thrown DiarizerError must match both the kind
// and the full what() text. Other exception types are not caught and so fail the test on their
// own.
void expectError(const std::function<void()>& call, DiarizerError::Kind kind, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected: " << message;
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.what(), message);
  }
}

// Four alternating turns over 25 s span three 10 s chunks and must come back as two speakers with
// boundaries near the truth.
TEST_F(DiarizerManagerTest, twoToneRecordingGetsTwoSpeakersAtTheRightTimes) {
  const std::vector<Turn> turns{{"low", 0.5, 6.0}, {"high", 6.5, 12.0}, {"low", 12.5, 17.0}, {"high", 17.5, 24.5}};
  const auto samples = toneRecording(turns, 25.0);

  DiarizerConfig config;
  config.debugMode = true;
  DiarizerManager diarizer(config);
  EXPECT_FALSE(diarizer.isAvailable());
  diarizer.initialize(models());
  EXPECT_TRUE(diarizer.isAvailable());
  // atTime of 100 s shifts every reported time, so the hypothesis subtracts 100 again before DER
  // is computed.
  const DiarizationResult result = diarizer.performCompleteDiarization(samples, 16000, 100.0);

  std::set<std::string> speakers;
  std::vector<DERSpeakerSegment> hypothesis;
  for (const auto& s : result.segments) {
    speakers.insert(s.speakerId);
    hypothesis.push_back({s.speakerId, s.startTimeSeconds - 100.0, s.endTimeSeconds - 100.0});
    EXPECT_GE(s.durationSeconds(), 1.0f);
    EXPECT_EQ(s.embedding.size(), 256u);
    EXPECT_GT(s.qualityScore, 0.0f);
  }
  EXPECT_EQ(speakers, (std::set<std::string>{"1", "2"}));
  // Chunks start at 0, 10 and 20 s; segments are cut there: 2 + 3 + 1.
  ASSERT_EQ(result.segments.size(), 6u);
  const struct {
    double start, end;
  } expected[] = {{0.5, 6.0}, {6.5, 10.0}, {10.0, 12.0}, {12.5, 17.0}, {17.5, 20.0}, {20.0, 24.5}};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // The 0.035 s tolerance is just over two 16.875 ms frames (0.03375 s).
    EXPECT_NEAR(result.segments[i].startTimeSeconds, 100.0 + expected[i].start, 0.035);
    EXPECT_NEAR(result.segments[i].endTimeSeconds, 100.0 + expected[i].end, 0.035);
  }
  // Segments 0 and 3 are both low turns. Segments 1 and 2 are the two halves of one high turn
  // split at 10 s, so the speaker must be recognised across chunks.
  EXPECT_EQ(result.segments[0].speakerId, result.segments[3].speakerId);
  EXPECT_EQ(result.segments[1].speakerId, result.segments[2].speakerId);
  EXPECT_NE(result.segments[0].speakerId, result.segments[1].speakerId);

  std::vector<DERSpeakerSegment> reference;
  for (const Turn& t : turns) reference.push_back({t.speaker, t.start, t.end});
  const DERResult der = DiarizationDER::compute(reference, hypothesis, 0.01, 0.0);
  // Frames are 16.875 ms: boundaries land within two frames of the truth.
  EXPECT_LT(der.der, 0.02) << "der " << der.der << " miss " << der.miss << " false alarm " << der.falseAlarm
                           << " confusion " << der.confusion;
  EXPECT_EQ(der.mapping.size(), 2u);

  ASSERT_TRUE(result.speakerDatabase.has_value());
  EXPECT_EQ(result.speakerDatabase->size(), 2u);
  ASSERT_TRUE(result.timings.has_value());
  EXPECT_GT(result.timings->segmentationSeconds, 0.0);
  // The samples are passed in memory, so no audio loading time is recorded.
  EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
  EXPECT_GT(result.timings->modelCompilationSeconds, 0.0);
  // The total must equal what PipelineTimings derives from the individual stage times with audio
  // loading at zero.
  EXPECT_DOUBLE_EQ(result.timings->totalProcessingSeconds,
                   PipelineTimings(result.timings->modelCompilationSeconds, 0, result.timings->segmentationSeconds,
                                   result.timings->embeddingExtractionSeconds, result.timings->speakerClusteringSeconds,
                                   result.timings->postProcessingSeconds)
                       .totalProcessingSeconds);

  // The database lives on: a second run keeps the same ids.
  const auto again = diarizer.performCompleteDiarization(toneRecording({{"high", 1.0, 4.0}}, 5.0));
  ASSERT_EQ(again.segments.size(), 1u);
  // The high tone in this new call gets the id the first call gave the high speaker, because the
  // same diarizer keeps its speaker database.
  EXPECT_EQ(again.segments[0].speakerId, result.segments[1].speakerId);
}

// debugMode is what makes timings and the speaker database appear in the result. An empty input
// yields no segments, zero stage times and an empty database.
TEST_F(DiarizerManagerTest, debugModeAndEmptyInput) {
  DiarizerConfig config;
  config.debugMode = true;
  DiarizerManager debug(config);
  debug.initialize(models());
  const auto empty = debug.performCompleteDiarization({});
  EXPECT_TRUE(empty.segments.empty());
  ASSERT_TRUE(empty.timings.has_value());
  EXPECT_EQ(empty.timings->segmentationSeconds, 0.0);
  EXPECT_EQ(empty.timings->embeddingExtractionSeconds, 0.0);
  EXPECT_EQ(empty.timings->speakerClusteringSeconds, 0.0);
  ASSERT_TRUE(empty.speakerDatabase.has_value());
  EXPECT_TRUE(empty.speakerDatabase->empty());

  // With the default config, debugMode is off, so both optional fields stay empty even though a
  // segment is found.
  DiarizerManager plain;
  plain.initialize(models());
  const auto result = plain.performCompleteDiarization(toneRecording({{"low", 1.0, 3.0}}, 4.0));
  EXPECT_EQ(result.segments.size(), 1u);
  EXPECT_FALSE(result.speakerDatabase.has_value());
  EXPECT_FALSE(result.timings.has_value());
}

TEST_F(DiarizerManagerTest, shortRunsAndKnownSpeakers) {
  // Runs aligned to 270-sample frames: 59 frames (0.996 s) is too short, 60 is enough.
  const double frame = 270.0 / 16000.0;
  DiarizerManager diarizer;
  diarizer.initialize(models());
  // Frames 100 to 159 give a 59-frame turn of 0.9956 s, which produces no segment.
  const auto tooShort = diarizer.performCompleteDiarization(toneRecording({{"low", 100 * frame, 159 * frame}}, 5));
  EXPECT_TRUE(tooShort.segments.empty());
  const auto enough = diarizer.performCompleteDiarization(toneRecording({{"low", 100 * frame, 160 * frame}}, 5));
  ASSERT_EQ(enough.segments.size(), 1u);
  // 60 frames is 1.0125 s, and the reported duration must match it to within 0.1 ms.
  EXPECT_NEAR(enough.segments[0].durationSeconds(), 60 * frame, 1e-4);

  // A preloaded voice keeps its id.
  DiarizerManager withKnown;
  withKnown.initialize(models());
  // A clean 3 s high tone provides the embedding used to seed the database.
  const auto voice = withKnown.extractSpeakerEmbedding(toneRecording({{"high", 0, 3}}, 3));
  ASSERT_EQ(voice.size(), 256u);
  withKnown.initializeKnownSpeakers({Speaker("alice", "Alice", voice, 3.0f)});
  const auto result = withKnown.performCompleteDiarization(toneRecording({{"high", 1, 4}, {"low", 5, 8}}, 9));
  ASSERT_EQ(result.segments.size(), 2u);
  // The high turn matches the seeded speaker and takes its id. The low turn is new and gets "1",
  // the first generated id, even though the database already holds "alice".
  EXPECT_EQ(result.segments[0].speakerId, "alice");
  EXPECT_EQ(result.segments[1].speakerId, "1");
}

TEST_F(DiarizerManagerTest, refusesToRunWithoutModelsOrWithSettingsItCannotHonour) {
  DiarizerManager diarizer;
  const std::vector<float> audio(16000, 0.1f);
  // Both entry points must give this exact text, before initialize and again after cleanup.
  const std::string notInitialized = "Diarization system not initialized. Call initialize() first.";
  expectError([&] { diarizer.performCompleteDiarization(audio); }, DiarizerError::Kind::notInitialized, notInitialized);
  expectError([&] { diarizer.extractSpeakerEmbedding(audio); }, DiarizerError::Kind::notInitialized, notInitialized);
  diarizer.initialize(models());
  // cleanup drops the models, so the diarizer is back to refusing calls.
  diarizer.cleanup();
  EXPECT_FALSE(diarizer.isAvailable());
  expectError([&] { diarizer.performCompleteDiarization(audio); }, DiarizerError::Kind::notInitialized, notInitialized);
  expectError([&] { diarizer.extractSpeakerEmbedding(audio); }, DiarizerError::Kind::notInitialized, notInitialized);

  struct Case {
    float chunkDuration;
    float chunkOverlap;
    std::int64_t sampleRate;
    const char* message;
  };
  // The messages show that chunk duration is rounded to whole seconds before the 1 to 10 s check:
  // 0.4 is reported as 0. Overlap must be at least 0 and below the chunk length, so 10 against 10
  // and 8 against 5 both fail.
  const Case cases[] = {
      {10, 0, 8000, "Processing failed: Sample rate 8000 Hz is not supported; the diarizer takes 16000 Hz audio"},
      {10, 0, 44100, "Processing failed: Sample rate 44100 Hz is not supported; the diarizer takes 16000 Hz audio"},
      {12, 0, 16000, "Processing failed: Chunk duration of 12 s is not supported; it must be 1 to 10 s"},
      {0.4f, 0, 16000, "Processing failed: Chunk duration of 0 s is not supported; it must be 1 to 10 s"},
      {10, 10, 16000,
       "Processing failed: Chunk overlap of 10 s is not supported; it must be 0 s or more and less than the 10 s "
       "chunks"},
      {5, 8, 16000,
       "Processing failed: Chunk overlap of 8 s is not supported; it must be 0 s or more and less than the 5 s "
       "chunks"},
      {10, -2, 16000,
       "Processing failed: Chunk overlap of -2 s is not supported; it must be 0 s or more and less than the 10 s "
       "chunks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    DiarizerConfig config;
    config.chunkDuration = c.chunkDuration;
    config.chunkOverlap = c.chunkOverlap;
    DiarizerManager configured(config);
    configured.initialize(models());
    // The audio is the same second of constant 0.1 for every case; only the config and the sample
    // rate differ.
    expectError([&] { configured.performCompleteDiarization(audio, c.sampleRate); },
                DiarizerError::Kind::processingFailed, c.message);
  }
}

TEST_F(DiarizerManagerTest, chunkRoundingAndOverlap) {
  // 10.4 s rounds to 10 s, 10.5 s to 11 s (refused: longer than the models take).
  const auto samples = toneRecording({{"low", 2.0, 4.0}}, 12.0);
  DiarizerConfig rounded;
  rounded.chunkDuration = 10.4f;
  DiarizerManager roundedDiarizer(rounded);
  roundedDiarizer.initialize(models());
  // 10.4 s becomes 10 s, so the 12 s audio splits at 10 s and the 2 to 4 s turn appears once.
  EXPECT_EQ(roundedDiarizer.performCompleteDiarization(samples).segments.size(), 1u);
  DiarizerConfig tooLong;
  tooLong.chunkDuration = 10.5f;
  DiarizerManager tooLongDiarizer(tooLong);
  tooLongDiarizer.initialize(models());
  // 10.5 s becomes 11 s, which is more than the 160000 samples the models take.
  EXPECT_THROW(tooLongDiarizer.performCompleteDiarization(samples), DiarizerError);

  // Overlapping chunks (starts 0, 1, 2) report the same speech once per chunk.
  DiarizerConfig overlapping;
  // A 9 s overlap on 10 s chunks gives a 1 s step, so chunks start every second.
  overlapping.chunkOverlap = 9;
  DiarizerManager overlappingDiarizer(overlapping);
  overlappingDiarizer.initialize(models());
  const auto result = overlappingDiarizer.performCompleteDiarization(samples);
  int wholeTurns = 0;
  for (const auto& s : result.segments) {
    // Only segments covering the whole 2 to 4 s turn are counted. Chunks starting after 2 s cut
    // the turn and so do not count.
    if (std::fabs(s.startTimeSeconds - 2.0f) < 0.035f && std::fabs(s.endTimeSeconds - 4.0f) < 0.035f) ++wholeTurns;
  }
  EXPECT_EQ(wholeTurns, 3);  // the chunks at 0, 1 and 2 s each hold the whole turn
}

TEST_F(DiarizerManagerTest, missingEmbeddingOutputFailsTheRun) {
  DiarizerManager diarizer;
  // These values configure the test embedding model so that, as the expected message shows, it
  // lacks the output the diarizer reads.
  diarizer.initialize(models({256, "renamed", "features"}));
  expectError(
      [&] {
        diarizer.performCompleteDiarization(toneRecording({{"low", 1, 3}}, 4));
      },
      DiarizerError::Kind::processingFailed, "Processing failed: Missing embedding output from embedding model");
}

}  // namespace
}  // namespace VoxLattice
