#include "speech/diarization-offline/OfflineDiarizerManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization/DiarizationDER.h"
#include "testing/Base64.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/ModelFolderBuilder.h"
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
