/*
 * Tests run OfflineSegmentationProcessor::process against small models written into a temporary
 * folder and loaded back. Three kinds of model are used: fixed-score models whose scores the test
 * supplies, a tone model whose frames follow 500 Hz and 1500 Hz tones, and inline ONNX graphs with
 * unreadable outputs. The checks cover the window count ceil(N / S) and handler order and
 * stopping. They also cover powerset decoding and log-probabilities, the "log_probs" output name,
 * agreement with a direct one-window model call when the window length is not a multiple of 16,
 * and the exact error messages for outputs that cannot be read.
 */
#include "speech/diarization-offline/OfflineSegmentationProcessor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <numbers>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/foundation/ArrayAudioSampleSource.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/OutputCapture.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using Kind = OfflineDiarizationError::Kind;
using voxl::testing::FixedScoreSegmentationModel;
using voxl::testing::OfflineToneSegmentationModel;

std::shared_ptr<const platform::ml::MLModel> load(const std::filesystem::path& folder) {
  return platform::ml::MLModel::load(folder);
}

// Tones A (500 Hz) and B (1500 Hz), at the frequencies the tone model's frames are tuned
// to whatever the sample rate: `pattern(second)` says which sound in each second.
std::vector<float> tones(double seconds, int rate, const std::function<std::string(int)>& pattern) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate), 0.0f);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const std::string which = pattern(static_cast<int>(n / static_cast<std::size_t>(rate)));
    // Time runs at 16000 samples per second whatever `rate`, so each sample gets the same tone
    // values as at 16 kHz. `pattern` still switches every `rate` samples: at 22050 Hz, second 1
    // starts at sample 22050.
    const double t = static_cast<double>(n) / 16000.0;
    double v = 0.0;
    if (which.find('A') != std::string::npos) v += 0.5 * std::sin(2 * std::numbers::pi * 500 * t);
    if (which.find('B') != std::string::npos) v += 0.5 * std::sin(2 * std::numbers::pi * 1500 * t);
    samples[n] = static_cast<float>(v);
  }
  return samples;
}

std::shared_ptr<const platform::ml::MLModel> fixedModel(const voxl::testing::TempDir& dir, std::int64_t classes,
                                                        std::vector<float> scores) {
  FixedScoreSegmentationModel model;
  // Frames come from the score count: 28 scores of 7 classes make 4 frames, one row of class
  // scores per frame.
  model.frames = static_cast<std::int64_t>(scores.size()) / classes;
  model.classes = classes;
  model.scores = std::move(scores);
  model.name = "Fixed" + std::to_string(classes);
  return load(voxl::testing::writeFixedScoreSegmentationModel(dir.path(), model));
}

TEST(OfflineSegmentationProcessor, windowsEveryStepUntilTheEnd) {
  voxl::testing::TempDir dir;
  const auto model = fixedModel(dir, 7, std::vector<float>(4 * 7, 0.0f));
  struct Case {
    std::int64_t samples;
    std::int64_t windows;
  };
  // ceil(N / S) windows with S = 32000: a recording shorter than a window is one window
  // only up to S samples.
  const Case cases[] = {{1, 1}, {32000, 1}, {32001, 2}, {160000, 5}, {960000, 30}, {33 * 32000, 33}};
  // With S = 32000, 32001 samples need a second window for the last sample. 33 * 32000 gives 33
  // windows, one more than kMaxBatchWindows, so the last window goes in a second batch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<std::int64_t> seen;
    OfflineSegmentationProcessor processor;
    const auto out =
        processor.process(ArrayAudioSampleSource(std::vector<float>(static_cast<std::size_t>(c.samples))), *model,
                          OfflineDiarizerConfig(), [&](const SegmentationChunk& chunk) {
                            seen.push_back(chunk.chunkIndex);
                            // Window k starts k * 32000 samples in, which is 2 s at the default
                            // rate.
                            EXPECT_EQ(chunk.chunkOffsetSeconds, 2.0 * static_cast<double>(chunk.chunkIndex));
                            return SegmentationChunkContinuation::proceed;
                          });
    EXPECT_EQ(out.numChunks, c.windows);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.windows));
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<std::int64_t>(i));
    EXPECT_EQ(out.chunkOffsets.size(), static_cast<std::size_t>(c.windows));
    EXPECT_EQ(out.speakerWeights.size(), static_cast<std::size_t>(c.windows));
    // The fixed model's 4 frames of 2.5 s span a 10 s window, and numSpeakers is 3 although the
    // model has 7 classes.
    EXPECT_EQ(out.numFrames, 4);
    EXPECT_EQ(out.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(out.frameDuration, 2.5);
  }
  EXPECT_THROW(
      {
        try {
          OfflineSegmentationProcessor().process(ArrayAudioSampleSource({}), *model, OfflineDiarizerConfig());
        } catch (const OfflineDiarizationError& error) {
          EXPECT_EQ(error.kind(), Kind::noSpeechDetected);
          // The error is rethrown so that EXPECT_THROW sees its type after the kind has been
          // checked.
          throw;
        }
      },
      OfflineDiarizationError);
}

TEST(OfflineSegmentationProcessor, aHandlerThatStopsGetsNoMoreChunks) {
  voxl::testing::TempDir dir;
  const auto model = fixedModel(dir, 7, std::vector<float>(4 * 7, 0.0f));
  std::vector<std::int64_t> seen;
  const auto out = OfflineSegmentationProcessor().process(
      ArrayAudioSampleSource(std::vector<float>(10 * 32000)), *model, OfflineDiarizerConfig(),
      [&](const SegmentationChunk& chunk) {
        seen.push_back(chunk.chunkIndex);
        return chunk.chunkIndex == 3 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
      });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3}));
  // numChunks still counts all 10 windows: answering stop ends the handler calls, not the result.
  EXPECT_EQ(out.numChunks, 10);
}

TEST(OfflineSegmentationProcessor, framesDecodeByTheirWinningClass) {
  voxl::testing::TempDir dir;
  // Nine classes: a tie of 1 and 4 (the first wins), class 0, class 7, class 8 (beyond
  // the table: entry 7's speakers).
  const std::vector<float> scores = {0, 2, 0, 0, 2, 0, 0, 0, 0,  //
                                     3, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                     0, 0, 0, 0, 0, 0, 0, 5, 0,  //
                                     0, 0, 0, 0, 0, 0, 0, 0, 1};
  const auto model = fixedModel(dir, 9, scores);
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const auto out = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(std::vector<float>(1000)), *model,
                                                          OfflineDiarizerConfig());
  ASSERT_EQ(out.numChunks, 1);
  // Row by row: the tie decodes as class 1 (speaker 0 alone), then no one for class 0, then all
  // three for class 7 and again for class 8, which lies outside the table.
  EXPECT_EQ(out.speakerWeights[0], FrameMatrix::fromRows({{1, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}}));
  const FrameMatrix& logProbs = out.logProbs[0];
  ASSERT_EQ(logProbs.width, 9);
  // Log-probabilities are a log-softmax over all 9 scores. Frame 0 has two scores of 2 and seven
  // of 0, so l = log(7 + 2e^2), about 3.08, and class 1 gets 2 - l.
  const float l = std::log(7.0f + 2.0f * std::exp(2.0f));
  EXPECT_NEAR(logProbs.frame(0)[1], 2.0f - l, 1e-6);
  EXPECT_NEAR(logProbs.frame(0)[0], -l, 1e-6);
  // The class beyond the table is reported on standard error through the logger, and the profiling
  // line appears there as well.
  EXPECT_NE(capture.text().find("[ERROR] [VoxLattice.OfflineSegmentation] Segmentation model returned 9 classes but "
                                "only 8 powerset entries available\n"),
            std::string::npos);
  EXPECT_NE(capture.text().find("[Profiling] Segmentation timings: windows=1 prepareTotal="), std::string::npos);
}

TEST(OfflineSegmentationProcessor, tonesBecomeLocalSpeakers) {
  voxl::testing::TempDir dir;
  OfflineToneSegmentationModel toneModel;
  const auto segments = load(voxl::testing::writeOfflineToneSegmentationModel(dir.path(), toneModel));
  // The same tone model is written again into the same folder under another name, with only its
  // output renamed to "log_probs".
  toneModel.outputName = "log_probs";
  toneModel.name = "LogProbs";
  const auto logProbsOnly = load(voxl::testing::writeOfflineToneSegmentationModel(dir.path(), toneModel));
  // Second 0 A, 1 B, 2 both, 3 silence, then A again.
  const auto audio = tones(20.0, 16000, [](int s) { return std::vector<std::string>{"A", "B", "AB", ""}[s % 4]; });
  // 20 s at 16 kHz is 320000 samples, so ceil(320000 / 32000) = 10 windows.
  const auto out =
      OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *segments, OfflineDiarizerConfig());
  ASSERT_EQ(out.numChunks, 10);
  const double d = out.frameDuration;
  // 589 frames cover the 10 s window.
  EXPECT_DOUBLE_EQ(d, 10.0 / 589.0);
  // Tone A maps to local speaker 0 and tone B to speaker 1; both together map to speakers 0 and 1.
  const std::vector<std::vector<float>> expected = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 0}};
  for (std::size_t f = 0; f < 589; f += 7) {
    // Frames advance 270 samples. Frame 98's centre is at 98.5 * 270 / 16000, about 1.66 s, which
    // is in second 1 of the pattern (B).
    const double mid = (static_cast<double>(f) + 0.5) * 270.0 / 16000.0;  // frame centre, seconds
    if (std::abs(mid - std::round(mid)) < 0.02) continue;                 // frames across a change
    const auto want = expected[static_cast<std::size_t>(mid) % 4];
    const auto got = out.speakerWeights[1].frame(f);  // window 1 starts at 2 s
    // Window 1 begins 2 s later, so its local time mid is absolute time mid + 2. Frame 98 at 1.66
    // s local lies at 3.66 s, in a silent second.
    const auto wantShifted = expected[(static_cast<std::size_t>(mid) + 2) % 4];
    EXPECT_EQ(std::vector<float>(got.begin(), got.end()), wantShifted) << "frame " << f;
    const auto first = out.speakerWeights[0].frame(f);
    EXPECT_EQ(std::vector<float>(first.begin(), first.end()), want) << "frame " << f;
  }
  // "log_probs" alone is read like "segments".
  const auto same =
      OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *logProbsOnly, OfflineDiarizerConfig());
  EXPECT_EQ(same.speakerWeights, out.speakerWeights);
  // Both the 0/1 activities and the log-probabilities must match exactly.
  EXPECT_EQ(same.logProbs, out.logProbs);
}

TEST(OfflineSegmentationProcessor, windowsNotAMultipleOf16MatchADenseReference) {
  // 10 s at 22050 Hz: 220500 samples, stored by the pool with rows padded to 220512.
  voxl::testing::TempDir dir;
  OfflineToneSegmentationModel toneModel;
  // 220500 / 16 is 13781.25, so a row rounded up to a multiple of 16 becomes 13782 * 16 = 220512
  // samples.
  toneModel.windowSamples = 220500;
  const auto model = load(voxl::testing::writeOfflineToneSegmentationModel(dir.path(), toneModel));
  OfflineDiarizerConfig config;
  config.segmentation.sampleRate = 22050;
  const auto audio = tones(14.0, 22050, [](int s) { return s % 2 == 0 ? std::string("A") : std::string("B"); });
  const auto out = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *model, config);
  ASSERT_EQ(out.numChunks, 7);  // ceil(308700 / 44100)
  for (std::int64_t k = 0; k < out.numChunks; ++k) {
    SCOPED_TRACE(k);
    platform::ml::MLMultiArray dense({1, 1, 220500}, platform::ml::MLMultiArrayDataType::float32);
    // Each comparison window is built unbatched and unpadded from sample k * 44100. Samples past
    // the recording's end are not copied, so window 6, starting at 264600, takes only the last
    // 44100.
    const std::size_t start = static_cast<std::size_t>(k) * 44100;
    for (std::size_t j = 0; j < 220500 && start + j < audio.size(); ++j) dense.data<float>()[j] = audio[start + j];
    const auto reference =
        model->prediction(platform::ml::MLDictionaryFeatureProvider({{"audio", platform::ml::MLFeatureValue(dense)}}))
            .multiArray("segments");
    const float* scores = reference.data<float>();
    for (std::size_t f = 0; f < 589; ++f) {
      const float* row = scores + f * 7;
      // max_element returns the first of equal maxima, the same tie rule the processor uses.
      // `classes` below follows the header's table for classes 0 to 4.
      const auto best = static_cast<std::size_t>(std::max_element(row, row + 7) - row);
      const std::vector<std::vector<float>> classes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
      const auto got = out.speakerWeights[static_cast<std::size_t>(k)].frame(f);
      ASSERT_EQ(std::vector<float>(got.begin(), got.end()), classes[best]) << "frame " << f;
    }
  }
}

TEST(OfflineSegmentationProcessor, unreadableOutputsAreRefusedByName) {
  voxl::testing::TempDir dir;
  OfflineToneSegmentationModel toneModel;
  toneModel.rankTwo = true;
  const auto rankTwo = load(voxl::testing::writeOfflineToneSegmentationModel(dir.path(), toneModel));
  // One window: a rank-2 output is a batch of one.
  EXPECT_EQ(OfflineSegmentationProcessor()
                .process(ArrayAudioSampleSource(std::vector<float>(1000)), *rankTwo, OfflineDiarizerConfig())
                .numChunks,
            1);

  // One row of scores whatever the batch.
  const auto firstOnly = load(voxl::testing::writeModelFolder(dir.path(), "FirstOnly", R"(
    <ir_version: 8, opset_import: ["" : 17]>
    seg (float[N, 1, 160000] audio) => (float[1, 4, 7] segments) {
      starts = Constant <value = int64[1] {0}> ()
      ends = Constant <value = int64[1] {1}> ()
      first = Slice (audio, starts, ends, starts)
      axes = Constant <value = int64[2] {1, 2}> ()
      total = ReduceSum <keepdims = 1> (first, axes)
      zero = Constant <value = float[1] {0}> ()
      none = Mul (total, zero)
      table = Constant <value = float[4, 7] {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}> ()
      segments = Add (none, table)
    })"));
  // Unsqueeze on axis 1 turns [N, 1, 160000] into [N, 1, 1, 160000], which is neither [n, F, C]
  // nor [F, C].
  const auto rankFour = load(voxl::testing::writeModelFolder(dir.path(), "RankFour", R"(
    <ir_version: 8, opset_import: ["" : 17]>
    seg (float[N, 1, 160000] audio) => (float[N, 1, 1, 160000] segments) {
      axes = Constant <value = int64[1] {1}> ()
      segments = Unsqueeze (audio, axes)
    })"));
  // "other" is neither "segments" nor "log_probs", so it is taken as the first multi-array. It is
  // then refused for its int32 type, with the array's description and strides in the message.
  const auto integers = load(voxl::testing::writeModelFolder(dir.path(), "Integers", R"(
    <ir_version: 8, opset_import: ["" : 17]>
    seg (float[N, 1, 160000] audio) => (int32[N, 1, 160000] other) { other = Cast <to = 6> (audio) })"));
  struct Case {
    const char* name;
    std::shared_ptr<const platform::ml::MLModel> model;
    std::size_t samples;
    std::string message;
  };
  // 40000 samples make ceil(40000 / 32000) = 2 windows in one batch. FirstOnly always answers with
  // a single row of [4, 7] scores: its first item times zero, plus a constant table.
  const Case cases[] = {
      {"fewer rows than windows", firstOnly, 40000,
       "Processing failed: Segmentation output segments of shape [1, 4, 7] does not cover 2 windows"},
      {"rank four", rankFour, 1000, "Processing failed: Unexpected segmentation output shape [1, 1, 1, 160000]"},
      {"not float", integers, 1000,
       "Processing failed: Segmentation output other is MLMultiArray int32 [1, 1, 160000] strides [160000, 160000, 1], "
       "expected float32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      OfflineSegmentationProcessor().process(ArrayAudioSampleSource(std::vector<float>(c.samples)), *c.model,
                                             OfflineDiarizerConfig());
      ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
      // Every case must fail with processingFailed and the exact message, prefixed with
      // "Processing failed: ".
      EXPECT_EQ(error.kind(), Kind::processingFailed);
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace VoxLattice
