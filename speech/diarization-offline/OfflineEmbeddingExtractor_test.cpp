/*
 * Tests the offline embedding extractor and the weight interpolation it relies on, against small
 * generated models that every test shares through one lazily built static. The cases cover the
 * shape rules for unknown dimensions, the limits and inputs read from the models, the refusal of
 * models that lack a needed feature, which masks get an embedding, what each record holds, and how
 * many batches run. Helpers build synthetic segmentations: activity() marks speakers active over
 * half-open frame ranges, and chunks() repeats those rows in chunks spaced 2 s apart. Batch and
 * skip counts are read from the profiling line captured on stderr.
 */
#include "speech/diarization-offline/OfflineEmbeddingExtractor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <numbers>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/WeightInterpolation.h"
#include "speech/foundation/ArrayAudioSampleSource.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/OutputCapture.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLModel;
using Constraint = platform::ml::MLMultiArrayConstraint;
using Shape = std::vector<std::int64_t>;

// dir must stay the first member: members initialise in declaration order, and each model below is
// written into dir.path() before it is loaded.
struct Models {
  voxl::testing::TempDir dir;
  std::shared_ptr<const MLModel> fbank = MLModel::load(voxl::testing::writeOfflineFbankModel(dir.path(), {}));
  std::shared_ptr<const MLModel> embedding =
      MLModel::load(voxl::testing::writeOfflineSpectrumEmbeddingModel(dir.path(), {}));
  std::shared_ptr<const MLModel> plda = MLModel::load(voxl::testing::writeOfflinePldaRhoModel(dir.path(), {}));

  // Each call builds a fresh extractor over the same shared models, so one test's config never
  // leaks into another.
  OfflineEmbeddingExtractor extractor(OfflineDiarizerConfig config = {}) const {
    return OfflineEmbeddingExtractor(fbank, embedding, PLDATransform(plda, {}), std::move(config));
  }
};

// The function-local static is built once, on first use, so the model files are written and loaded
// a single time for the whole test binary.
const Models& models() {
  static const Models instance;
  return instance;
}

// Upsampling 2 to 4 gives output 1 as 0.75*4 + 0.25*8 = 5 and output 2 as 0.25*4 + 0.75*8 = 7,
// while the ends copy the inputs. Downsampling 4 to 2 expects the midpoints of neighbouring pairs,
// (1+3)/2 = 2 and (5+9)/2 = 7. An empty input gives an empty output.
TEST(WeightInterpolation, stretchesAndSqueezesAroundSampleCentres) {
  const WeightInterpolation::InterpolationCoefficients up(2, 4);
  EXPECT_EQ(up.leftIndices, (std::vector<std::int64_t>{0, 0, 0, 1}));
  EXPECT_EQ(up.rightIndices, (std::vector<std::int64_t>{1, 1, 1, 1}));
  EXPECT_EQ(up.rightWeights, (std::vector<float>{0, 0.25f, 0.75f, 0}));
  EXPECT_EQ(up.leftWeights, (std::vector<float>{1, 0.75f, 0.25f, 1}));
  EXPECT_EQ(up.interpolate(std::vector<float>{4, 8}), (std::vector<float>{4, 5, 7, 8}));
  const WeightInterpolation::InterpolationCoefficients down(4, 2);
  EXPECT_EQ(down.interpolate(std::vector<float>{1, 3, 5, 9}), (std::vector<float>{2, 7}));
  EXPECT_TRUE(down.interpolate({}).empty());
}

TEST(OfflineEmbeddingExtractor, shapeRulesForUnknownDimensions) {
  // Builds a range constraint with one {min, -1} range per dimension, so only the minimum carries
  // a size.
  const auto ranges = [](std::vector<std::int64_t> mins) {
    Constraint c;
    c.shapeConstraint.type = platform::ml::MLMultiArrayShapeConstraint::Type::range;
    for (const auto m : mins) c.shapeConstraint.sizeRangeForDimension.push_back({m, -1});
    return c;
  };
  struct Case {
    const char* name;
    Constraint constraint;
    Shape fallback;
    std::int64_t count;
    std::int64_t hint;
    Shape shape;
  };
  const std::int64_t W = 160000;
  // In the "ranges" case, the mins 1, 0 and 589 over the fallback {1, 7, 5} keep each minimum that
  // is at least 1 and take the fallback where the minimum is 0, giving {1, 7, 589}. With nothing
  // declared, the count falls back to W, the hint is 0 and the shape is the fallback itself.
  const Case cases[] = {
      {"fixed", {.shape = {1, 1, W}}, {1, 1, W}, W, 3, {1, 1, W}},
      {"longer than a window", {.shape = {1, 1, 240000}}, {1, 1, W}, 240000, 3, {1, 1, 240000}},
      {"last unknown", {.shape = {1, 1, -1}}, {1, 1, W}, 1, 3, {1, 1, W}},
      {"two unknown", {.shape = {1, -1, -1}}, {1, 1, W}, W, 3, {1, 1, W}},
      {"nothing declared", {}, {1, 589}, W, 0, {1, 589}},
      {"ranges", ranges({1, 0, 589}), {1, 7, 5}, W, 3, {1, 7, 589}},
      {"enumerated first",
       {.shape = {2, 2}, .shapeConstraint = {.enumeratedShapes = {{1, 0, 8}, {1, 1, 9}}}},
       {1, 1, 3},
       2,
       3,
       {1, 1, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(c.constraint, W), c.count);
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(c.constraint), c.hint);
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(c.constraint, c.fallback), c.shape);
  }
  EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(std::nullopt, 589), 589);
  // An empty declared shape takes the fallback, and the fallback's 0 becomes 1.
  EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(Shape{}, Shape{0, 5}), (Shape{1, 5}));
}

TEST(OfflineEmbeddingExtractor, inputsAndLimitsFromTheModels) {
  // The model batch limit follows the configured batch size but stays between 1 and 32: 0 becomes
  // 1, 64 becomes 32 and 7 stays 7.
  for (const auto& [batch, limit] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {64, 32}, {7, 7}}) {
    OfflineDiarizerConfig config;
    config.embedding.batchSize = batch;
    EXPECT_EQ(models().extractor(config).modelBatchLimit(), limit);
  }
  OfflineEmbeddingExtractor extractor = models().extractor();
  EXPECT_EQ(extractor.audioSampleCount(), 160000);
  EXPECT_EQ(extractor.fbankInputShape(), (Shape{1, 1, 160000}));
  EXPECT_EQ(extractor.weightFrameCount(), 589);
  EXPECT_EQ(extractor.weightInputShape(), (Shape{1, 589}));

  // The 100 given samples fill the start of the 160000-sample input, and everything after them is
  // zero.
  const std::vector<float> samples(100, 0.5f);
  const auto audio = extractor.prepareFbankInput(samples.data(), 100);
  EXPECT_EQ(audio.value(99), 0.5);
  EXPECT_EQ(audio.value(100), 0.0);
  // 700 weights are cut to the model's 589 frames.
  const auto weights = extractor.prepareWeightsInput(std::vector<float>(700, 1.0f));
  EXPECT_EQ(weights.count(), 589);
  EXPECT_EQ(weights.value(588), 1.0);
  // An empty batch runs no model and returns nothing.
  EXPECT_TRUE(extractor.runFbankBatch({}).empty());
}

// Each hand-written model gets one feature name wrong: "wave" instead of audio, "other" instead of
// fbank_features, "x" instead of fbank_features, no weights input, or "y" instead of embedding.
TEST(OfflineEmbeddingExtractor, modelsWithoutTheNeededFeaturesAreRefused) {
  voxl::testing::TempDir dir;
  const auto model = [&](const std::string& name, const std::string& text) {
    return MLModel::load(voxl::testing::writeModelFolder(dir.path(), name, text));
  };
  const std::string head = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
  const auto wave =
      model("Wave", head + "f (float[1, 4] wave) => (float[1, 4] fbank_features) { fbank_features = Identity(wave) }");
  const auto other = model("Other", head + "f (float[1, 4] audio) => (float[1, 4] other) { other = Identity(audio) }");
  const auto noFeatures =
      model("NoFeatures",
            head + "e (float[1, 4] x, float[1, 4] weights) => (float[1, 4] embedding) { embedding = Add(x, weights) }");
  const auto noWeights = model(
      "NoWeights",
      head + "e (float[1, 4] fbank_features) => (float[1, 4] embedding) { embedding = Identity(fbank_features) }");
  const auto noEmbedding =
      model("NoEmbedding", head +
                               "e (float[1, 4] fbank_features, float[1, 4] weights) => (float[1, 4] y) "
                               "{ y = Add(fbank_features, weights) }");
  const auto& m = models();
  struct Case {
    std::shared_ptr<const MLModel> fbank, embedding;
    std::string message;
  };
  const Case cases[] = {
      {wave, m.embedding, "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
      {other, m.embedding, "FBANK model missing `fbank_features` multiarray output"},
      {m.fbank, noFeatures, "Embedding model missing `fbank_features` multiarray input"},
      {m.fbank, noWeights, "Embedding model missing `weights` multiarray input"},
      {m.fbank, noEmbedding, "Embedding model missing `embedding` multiarray output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Stderr is captured per case, so the error log line can be matched against that case's
    // message.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    try {
      OfflineEmbeddingExtractor(c.fbank, c.embedding, PLDATransform(m.plda, {}), {});
      // Reached only when the constructor accepts a model it should refuse.
      ADD_FAILURE() << "constructed";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
      EXPECT_EQ(error.detail(), c.message);
    }
    EXPECT_NE(capture.text().find("[ERROR] [VoxLattice.OfflineEmbedding] " + c.message + "\n"), std::string::npos);
  }
}

// n chunks of `frames` frames, 0.1 s each, every 2 s; weights[f] per chunk.
SegmentationOutput chunks(std::size_t n, const std::vector<std::vector<float>>& rows, double frame = 0.1) {
  // All chunks share the same rows. numSpeakers is 3 because activity() always builds three
  // columns.
  SegmentationOutput out;
  out.numChunks = static_cast<std::int64_t>(n);
  out.numFrames = static_cast<std::int64_t>(rows.size());
  out.numSpeakers = 3;
  out.frameDuration = frame;
  for (std::size_t k = 0; k < n; ++k) {
    out.chunkOffsets.push_back(2.0 * static_cast<double>(k));
    out.speakerWeights.push_back(FrameMatrix::fromRows(rows));
  }
  return out;
}

// Speaker s gets weight 1 on frames [first, second). An empty range such as {0, 0} leaves that
// speaker silent.
std::vector<std::vector<float>> activity(std::size_t frames,
                                         std::vector<std::pair<std::size_t, std::size_t>> speakers) {
  std::vector<std::vector<float>> rows(frames, std::vector<float>(3, 0.0f));
  for (std::size_t s = 0; s < speakers.size(); ++s) {
    for (std::size_t f = speakers[s].first; f < speakers[s].second; ++f) rows[f][s] = 1.0f;
  }
  return rows;
}

// Returns the text from the marker up to the next newline, or the rest of the text if there is
// none. Returns an empty string when the marker is missing.
std::string profilingLine(const std::string& text) {
  const auto at = text.find("[Profiling] Embedding timings");
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

// The cases set the threshold: 118 active frames are kept and 117 are not. With overlap excluded,
// speaker 0 keeps only frames 0 to 99, which is 100 frames and too few. Speaker 1 keeps frames 150
// to 299, which is 150 frames and enough.
TEST(OfflineEmbeddingExtractor, masksNeedEnoughFramesWithoutOverlap) {
  // 589 frames of 10/589 s: 117.8 frames is a fifth; a second is 59 frames.
  const double d = 10.0 / 589.0;
  struct Case {
    const char* name;
    bool excludeOverlap;
    std::vector<std::pair<std::size_t, std::size_t>> speakers;
    std::vector<std::int64_t> kept;  // local speakers with an embedding
  };
  const Case cases[] = {
      {"118 frames", false, {{0, 118}}, {0}},
      {"117 frames", false, {{0, 117}}, {}},
      {"overlap counted when kept", false, {{0, 150}, {100, 300}}, {0, 1}},
      {"overlap removed", true, {{0, 150}, {100, 300}}, {1}},
      {"all zero", true, {{0, 0}}, {}},
  };
  const std::vector<float> audio(32000 * 6, 0.1f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineDiarizerConfig config;
    config.embedding.excludeOverlap = c.excludeOverlap;
    const auto embeddings =
        models().extractor(config).extractEmbeddings(audio, chunks(1, activity(589, c.speakers), d));
    std::vector<std::int64_t> kept;
    for (const auto& e : embeddings) kept.push_back(e.speakerIndex);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(OfflineEmbeddingExtractor, recordsCarryFramesTimesAndTransforms) {
  // 30 frames of 0.1 s, chunks at 0, 2, 12 s; speakers {0, 2} in chunk 0, {1} in chunk 1,
  // chunk 2 starting at the audio's end.
  SegmentationOutput segmentation = chunks(3, activity(30, {{10, 21}, {0, 0}, {21, 30}}));
  // Chunk 1 gets only speaker 1 active, over frames 10 to 20.
  segmentation.speakerWeights[1] = FrameMatrix::fromRows(activity(30, {{0, 0}, {10, 21}}));
  // At 12 s, chunk 2 starts where the 12 * 16000 samples end, and the expected count of 3 shows it
  // yields no embedding.
  segmentation.chunkOffsets[2] = 12.0;
  std::vector<float> audio(16000 * 12);
  for (std::size_t n = 0; n < audio.size(); ++n)
    audio[n] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 500.0 * static_cast<double>(n) / 16000.0));
  OfflineDiarizerConfig config;
  config.embedding.batchSize = 1;  // every window and embedding alone
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const auto embeddings = models().extractor(config).extractEmbeddings(audio, segmentation);
  ASSERT_EQ(embeddings.size(), 3u);
  const std::vector<std::pair<std::int64_t, std::int64_t>> order = {{0, 0}, {0, 2}, {1, 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(embeddings[i].chunkIndex, order[i].first);
    EXPECT_EQ(embeddings[i].speakerIndex, order[i].second);
  }
  const TimedEmbedding& e = embeddings[2];
  // The record's end frame is the last active frame, 20, whereas endTime uses the exclusive end,
  // 2.0 + 21 * 0.1 = 4.1 s.
  EXPECT_EQ(e.startFrame, 10);
  EXPECT_EQ(e.endFrame, 20);
  EXPECT_DOUBLE_EQ(e.startTime, 2.0 + 10 * 0.1);
  EXPECT_DOUBLE_EQ(e.endTime, 2.0 + 21 * 0.1);
  std::vector<float> mask(30, 0.0f);
  std::fill(mask.begin() + 10, mask.begin() + 21, 1.0f);
  EXPECT_EQ(e.frameWeights, mask);  // segmentation frames, not the resampled weights
  ASSERT_EQ(e.embedding256.size(), 256u);
  ASSERT_EQ(e.rho128.size(), 128u);
  // The test PLDA model's 128 outputs equal the first 128 embedding values, so each rho value is
  // checked against that value.
  for (std::size_t j = 0; j < 128; ++j) EXPECT_EQ(e.rho128[j], static_cast<double>(e.embedding256[j]));
  // The 500 Hz tone is bin 1 of the spectrum: the strongest value.
  EXPECT_EQ(std::max_element(e.embedding256.begin(), e.embedding256.begin() + 16) - e.embedding256.begin(), 1);
  // With a batch size of 1, the two windows that reach the FBANK model run as two batches, and the
  // three embeddings run as three PLDA batches.
  EXPECT_NE(profilingLine(capture.text()).find("batches(fbank=2, plda=3)"), std::string::npos) << capture.text();
}

TEST(OfflineEmbeddingExtractor, batchesOf32AndTheRest) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  // 33 windows over a limit of 32 split into 32 + 1, so both the FBANK model and the PLDA
  // transform run twice.
  const auto embeddings =
      models().extractor().extractEmbeddings(std::vector<float>(33 * 32000, 0.1f), chunks(33, activity(30, {{0, 30}})));
  EXPECT_EQ(embeddings.size(), 33u);
  EXPECT_NE(profilingLine(capture.text()).find("batches(fbank=2, plda=2)"), std::string::npos) << capture.text();

  // A stream without chunks: no embedding, no timings line.
  voxl::testing::OutputCapture quiet(STDERR_FILENO);
  platform::concurrency::Channel<SegmentationChunk> none;
  // Finishing the empty channel ends the stream at once, so extraction returns immediately with
  // nothing to time.
  none.finish();
  EXPECT_TRUE(models().extractor().extractEmbeddings(ArrayAudioSampleSource({}), none).empty());
  EXPECT_EQ(profilingLine(quiet.text()), "");
}

TEST(OfflineEmbeddingExtractor, similarMasksReuseTheEmbeddingWithinABatch) {
  struct Case {
    float threshold;
    std::int64_t batch;
    const char* ending;
  };
  // Three windows with the same speaker-0 mask; a threshold of 0 reuses whatever the mask.
  const Case cases[] = {
      {0.9f, 32, ", skipped=2/3"}, {0.0f, 32, ", skipped=2/3"}, {0.9f, 1, "batches(fbank=3, plda=3)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    OfflineDiarizerConfig config;
    config.embedding.skipStrategy = EmbeddingSkipStrategy::maskSimilarity(c.threshold);
    config.embedding.batchSize = c.batch;
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    const auto embeddings = models().extractor(config).extractEmbeddings(std::vector<float>(8 * 16000, 0.1f),
                                                                         chunks(3, activity(30, {{0, 30}})));
    EXPECT_EQ(embeddings.size(), 3u);
    const std::string line = profilingLine(capture.text());
    // Only the ending of the profiling line is compared, because the timings before it vary from
    // run to run.
    EXPECT_TRUE(line.ends_with(c.ending)) << line;
  }
}

}  // namespace
}  // namespace VoxLattice
