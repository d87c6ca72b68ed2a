#include "speech/diarization-offline/OfflineDiarizerManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

#include "platform/ml/MLError.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization/DiarizationDER.h"
#include "testing/Base64.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/OnnxFailureProbe.h"
#include "testing/OutputCapture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"
#include "testing/WavFile.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLModel;

// The tone models of the offline pipeline, loaded once.
const OfflineDiarizerModels& toneModels() {
  static const voxl::testing::TempDir dir;
  static const OfflineDiarizerModels models{
      MLModel::load(voxl::testing::writeOfflineToneSegmentationModel(dir.path(), {})),
      MLModel::load(voxl::testing::writeOfflineFbankModel(dir.path(), {})),
      MLModel::load(voxl::testing::writeOfflineSpectrumEmbeddingModel(dir.path(), {})),
      MLModel::load(voxl::testing::writeOfflinePldaRhoModel(dir.path(), {})),
      std::vector<double>(128, 1.0),
      0.25};
  return models;
}

// Tone A for the first `turn` seconds, then B, and so on.
std::vector<float> alternatingTones(double seconds, double turn) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double t = static_cast<double>(n) / 16000.0;
    const double f = static_cast<int>(t / turn) % 2 == 0 ? 500.0 : 1500.0;
    samples[n] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * t));
  }
  return samples;
}

TEST(OfflineDiarizerManager, alternatingTonesBecomeAlternatingSpeakers) {
  OfflineDiarizerManager manager;
  manager.initialize(toneModels());
  std::mutex lock;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const DiarizationResult result =
      manager.process(alternatingTones(60.0, 5.0), [&](std::int64_t done, std::int64_t total) {
        std::lock_guard guard(lock);
        progress.emplace_back(done, total);
      });

  ASSERT_EQ(progress.size(), 30u);
  for (std::size_t i = 0; i < progress.size(); ++i)
    EXPECT_EQ(progress[i], std::make_pair(std::int64_t(i + 1), std::int64_t{30}));

  std::vector<DERSpeakerSegment> reference;
  for (int k = 0; k < 12; ++k) reference.push_back({k % 2 == 0 ? "A" : "B", 5.0 * k, 5.0 * (k + 1)});
  std::vector<DERSpeakerSegment> hypothesis;
  for (const auto& turn : result.segments) {
    hypothesis.push_back({turn.speakerId, turn.startTimeSeconds, turn.endTimeSeconds});
  }
  const DERResult der = DiarizationDER::compute(reference, hypothesis, 0.01, 0.25);
  EXPECT_LE(der.der, 0.05) << "confusion " << der.confusion << " miss " << der.miss << " false alarm "
                           << der.falseAlarm;
  ASSERT_GE(result.segments.size(), 2u);
  for (std::size_t i = 1; i < result.segments.size(); ++i) {
    EXPECT_NE(result.segments[i].speakerId, result.segments[i - 1].speakerId) << i;  // turns alternate
  }
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->size(), 2u);
  ASSERT_TRUE(result.timings);
  EXPECT_EQ(result.timings->modelCompilationSeconds, 0.25);
  EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
  EXPECT_GE(result.timings->postProcessingSeconds, 0.0);
}

TEST(OfflineDiarizerManager, silenceIsNoSpeech) {
  OfflineDiarizerManager manager;
  manager.initialize(toneModels());
  for (const std::size_t samples : {0u, 16000u * 12}) {
    SCOPED_TRACE(samples);
    try {
      manager.process(std::vector<float>(samples, 0.0f));
      ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
  }
}

TEST(OfflineDiarizerManager, theFileFormExportsAndAlwaysRemovesItsSampleFile) {
  toneModels();  // their shared folder lives under the real temporary directory, not the watched one
  voxl::testing::TempDir dir;
  voxl::testing::TempDir temporary;
  voxl::testing::ScopedEnvironment env{{{"TMPDIR", temporary.path().string()}}};
  const fs::path wav = dir.path() / "tones.wav";
  voxl::testing::writePcm16Wav(wav, alternatingTones(20.0, 5.0));

  OfflineDiarizerConfig config;
  config.export_.embeddingsPath = (dir.path() / "embeddings.json").string();
  OfflineDiarizerManager manager(config);
  manager.initialize(toneModels());
  const DiarizationResult result = manager.process(wav);
  EXPECT_FALSE(result.segments.empty());
  EXPECT_GT(result.timings->audioLoadingSeconds, 0.0);
  EXPECT_TRUE(fs::is_empty(temporary.path()));
  std::ifstream in(dir.path() / "embeddings.json");
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json records = nlohmann::json::parse(text.str());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].size(), 9u);

  // An export folder that is not there fails the run before any work, and the sample
  // file still goes.
  config.export_.embeddingsPath = (dir.path() / "missing" / "embeddings.json").string();
  OfflineDiarizerManager failing(config);
  failing.initialize(toneModels());
  try {
    failing.process(wav);
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::exportFailed);
  }
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

TEST(OfflineDiarizerManager, aFailedFinalExportWriteStillReturnsTheResult) {
  voxl::testing::TempDir dir;
  // The path is a folder holding a file: the folder check passes, the final rename fails.
  fs::create_directories(dir.path() / "taken");
  std::ofstream(dir.path() / "taken" / "keep") << "x";
  OfflineDiarizerConfig config;
  config.export_.embeddingsPath = (dir.path() / "taken").string();
  OfflineDiarizerManager manager(config);
  manager.initialize(toneModels());
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const DiarizationResult result = manager.process(alternatingTones(12.0, 5.0));
  EXPECT_FALSE(result.segments.empty());
  EXPECT_NE(capture.text().find("[ERROR] [VoxLattice.OfflineDiarizer] Failed to export data: cannot replace "),
            std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
}

TEST(OfflineDiarizerManager, noFiniteEmbeddingFailsTheRun) {
  voxl::testing::TempDir dir;
  OfflineDiarizerModels models = toneModels();
  // An embedding model whose every value is not a number.
  models.embeddingModel = MLModel::load(voxl::testing::writeModelFolder(dir.path(), "NanEmbedding", R"(
    <ir_version: 8, opset_import: ["" : 17]>
    e (float[1, 589, 16] fbank_features, float[1, 589] weights) => (float[1, 256] embedding) {
      axes = Constant <value = int64[1] {1}> ()
      mass = ReduceSum <keepdims = 1> (weights, axes)
      shape = Constant <value = int64[2] {1, 256}> ()
      zero = ConstantOfShape <value = float[1] {0}> (shape)
      scaled = Mul (mass, zero)
      embedding = Div (scaled, scaled)
    })"));
  OfflineDiarizerManager manager;
  manager.initialize(models);
  try {
    manager.process(alternatingTones(12.0, 5.0));
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
    EXPECT_TRUE(error.detail().starts_with("no embedding has finite values (")) << error.detail();
  }
}

TEST(OfflineDiarizerManager, oneEmbeddingMakesOneSpeaker) {
  // Tone A for the first 2.5 s of 3 s: window 0 holds 148 active frames, window 1 (from
  // 2 s) too few for an embedding, so clustering starts from one embedding.
  std::vector<float> audio = alternatingTones(3.0, 10.0);
  std::fill(audio.begin() + 40000, audio.end(), 0.0f);
  OfflineDiarizerManager manager;
  manager.initialize(toneModels());
  const DiarizationResult result = manager.process(audio);
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_NEAR(result.segments[0].startTimeSeconds, 0.0, 0.02);
  EXPECT_NEAR(result.segments[0].endTimeSeconds, 2.5, 0.02);
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->size(), 1u);
}

// A recording whose segmentation is held back after its first batch of 32 windows
// (reads from window 32's new audio on) until the extraction thread has ended, so that
// an extraction failure is settled before segmentation may go on. The extraction thread
// is the one reading whole windows past the first (segmentation reads only each window's
// new audio after window 0). Records how far into the recording any read went.
class HeldBackSource final : public AudioSampleSource {
 public:
  HeldBackSource(std::vector<float> samples, std::int64_t window, std::int64_t step)
      : samples_(std::move(samples)), window_(window), holdFrom_(32 * step + window - step) {}

  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    if (count == window_ && offset > 0) watchThisThread();
    std::unique_lock lock(mutex_);
    // The bound only keeps a broken run from hanging the test.
    if (offset >= holdFrom_) extractionEnded_.wait_for(lock, std::chrono::minutes(1), [&] { return ended_; });
    furthest_ = std::max(furthest_, std::min(offset + count, sampleCount()));
    copyRange(samples_.data(), sampleCount(), destination, offset, count);
  }
  std::int64_t furthestRead() const {
    std::lock_guard lock(mutex_);
    return furthest_;
  }

 private:
  // Marks the end of the calling thread for the held-back reads.
  void watchThisThread() const {
    struct AtThreadExit {
      const HeldBackSource* source;
      ~AtThreadExit() {
        std::lock_guard lock(source->mutex_);
        source->ended_ = true;
        source->extractionEnded_.notify_all();
      }
    };
    thread_local const AtThreadExit atExit{this};
  }

  const std::vector<float> samples_;
  const std::int64_t window_;
  const std::int64_t holdFrom_;
  mutable std::mutex mutex_;  // guards ended_ and furthest_
  mutable std::condition_variable extractionEnded_;
  mutable bool ended_ = false;
  mutable std::int64_t furthest_ = 0;
};

TEST(OfflineDiarizerManager, aFailedExtractionStopsTheSegmentation) {
  voxl::testing::TempDir dir;
  OfflineDiarizerModels models = toneModels();
  // An embedding model that fails on a mask active from its first frame: tone A from 2 s
  // on makes that window 1, the second window.
  models.embeddingModel = MLModel::load(voxl::testing::writeModelFolder(dir.path(), "FailingEmbedding",
                                                                        R"(
    <ir_version: 8, opset_import: ["" : 17]>
    e (float[1, 589, 16] fbank_features, float[1, 589] weights) => (float[1, 256] embedding) {
      axes = Constant <value = int64[1] {1}> ()
      mass = ReduceSum <keepdims = 0> (weights, axes)
      start = Constant <value = int64[1] {0}> ()
      end = Constant <value = int64[1] {1}> ()
      head = Slice (weights, start, end, axes)
      flat = Constant <value = int64[1] {1}> ()
      firstFrame = Reshape (head, flat)
)" + voxl::testing::failureProbeNodes("firstFrame", 1, "mass", "kept") +
                                                                            R"(
      shape = Constant <value = int64[2] {1, 256}> ()
      ones = ConstantOfShape <value = float[1] {1}> (shape)
      embedding = Mul (ones, kept)
    })"));
  OfflineDiarizerConfig config;
  const std::int64_t window = config.samplesPerWindow();
  const std::int64_t step = config.samplesPerStep();
  // Three batches of 32 windows.
  std::vector<float> audio = alternatingTones(96.0 * static_cast<double>(step) / 16000.0, 1e9);
  std::fill(audio.begin(), audio.begin() + 32000, 0.0f);
  const HeldBackSource source(std::move(audio), window, step);
  OfflineDiarizerManager manager(config);
  manager.initialize(models);
  EXPECT_THROW(manager.process(source, 0.0), platform::ml::MLError);
  // The second batch, under way when extraction failed, is the last one.
  EXPECT_EQ((source.furthestRead() - window) / step + 1, 64);
}

TEST(OfflineDiarizerManager, anInvalidConfigurationFailsFirst) {
  OfflineDiarizerConfig config;
  config.embedding.batchSize = 0;
  try {
    OfflineDiarizerManager(config).process(std::vector<float>(100));  // no models either
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::invalidBatchSize);
  }
}

// A hub serving the tone model set as the diarizer repository.
class OfflineDiarizerStore : public ::testing::Test {
 protected:
  void SetUp() override {
    voxl::testing::TempDir source;
    voxl::testing::writeOfflineToneSegmentationModel(source.path(), {});
    voxl::testing::writeOfflineFbankModel(source.path(), {});
    voxl::testing::writeOfflineSpectrumEmbeddingModel(source.path(), {});
    voxl::testing::writeOfflinePldaRhoModel(source.path(), {});
    std::ofstream(source.path() / "plda-parameters.json") << goodParameters();
    voxl::testing::publishFolder(hub_, kRepo, source.path());
  }

  static std::string goodParameters() {
    const std::vector<float> psi(128, 1.0f);
    std::vector<std::uint8_t> bytes(psi.size() * 4);
    std::memcpy(bytes.data(), psi.data(), bytes.size());
    return R"({"tensors": {"psi": {"data_base64": ")" + voxl::testing::base64Encode(bytes) + R"("}}})";
  }

  static constexpr const char* kRepo = "Orvellan/speaker-diarization-coreml";
  voxl::testing::FakeModelHub hub_;
  voxl::testing::FakeHubEnvironment env_{hub_};
  voxl::testing::TempDir store_;
};

TEST_F(OfflineDiarizerStore, loadsOnceAndOnlyReloadsWhenForced) {
  OfflineDiarizerManager manager;
  manager.prepareModels(store_.path());
  EXPECT_TRUE(manager.hasModels());
  const int requests = hub_.requestCount();
  EXPECT_GT(requests, 0);
  manager.prepareModels(store_.path());  // already prepared: nothing happens
  EXPECT_EQ(hub_.requestCount(), requests);
  manager.prepareModels(store_.path(), true);  // the cache is deleted and fetched again
  EXPECT_GT(hub_.requestCount(), requests);
  EXPECT_TRUE(fs::exists(store_.path() / "speaker-diarization" / "Segmentation.mlmodelc"));
  EXPECT_FALSE(manager.process(alternatingTones(12.0, 5.0)).segments.empty());
}

TEST_F(OfflineDiarizerStore, aDamagedParameterFileIsFetchedAgain) {
  OfflineDiarizerManager first;
  first.prepareModels(store_.path());
  std::ofstream(store_.path() / "speaker-diarization" / "plda-parameters.json") << "{not json";
  OfflineDiarizerManager manager;
  manager.prepareModels(store_.path());
  EXPECT_TRUE(manager.hasModels());
}

TEST_F(OfflineDiarizerStore, aFailingHubLeavesTheCacheAlone) {
  OfflineDiarizerManager first;
  first.prepareModels(store_.path());
  // The cache lacks a required file and the hub is down: the load fails, and what was
  // cached is still there.
  fs::remove_all(store_.path() / "speaker-diarization" / "FBank.mlmodelc");
  hub_.setHandler([](const voxl::testing::FakeModelHub::Request&) {
    return std::optional<voxl::testing::FakeModelHub::Reply>(voxl::testing::FakeModelHub::Reply{.status = 503});
  });
  OfflineDiarizerManager manager;
  EXPECT_ANY_THROW(manager.prepareModels(store_.path()));
  EXPECT_FALSE(manager.hasModels());
  EXPECT_TRUE(fs::exists(store_.path() / "speaker-diarization" / "Segmentation.mlmodelc"));
}

}  // namespace
}  // namespace VoxLattice
