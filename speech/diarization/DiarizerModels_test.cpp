/*
 * Tests the diarizer model store: the default compute configuration and folder name, loading a
 * model pair from disk, and downloading from a fake hub on the loopback address into a store
 * folder that later calls reuse. The fixture writes both models into a source folder and publishes
 * it on the hub. Each store test calls the download helper, which records every progress report,
 * then checks the returned models, the files on disk, the hub's per-file request counts and the
 * progress sequence. Environment variables are set for one scope and then restored.
 */
#include "speech/diarization/DiarizerModels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/ml/MLError.h"
#include "speech/foundation/ModelNames.h"
#include "speech/foundation/Repo.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/FakeModelHub.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

// Sets or clears CI for one scope and restores what was there.
class ScopedCI {
 public:
  // Saves any existing CI value before changing it; a null value unsets the variable rather than
  // setting it to an empty string.
  explicit ScopedCI(const char* value) {
    if (const char* old = std::getenv("CI")) saved_ = old;
    if (value) {
      setenv("CI", value, 1);
    } else {
      unsetenv("CI");
    }
  }
  // Puts back the saved value, or unsets CI if it was not set before construction.
  ~ScopedCI() {
    if (saved_) {
      setenv("CI", saved_->c_str(), 1);
    } else {
      unsetenv("CI");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(DiarizerModels, defaultConfigurationFollowsTheCIVariable) {
  {
    // With CI set, even to an empty string, the default is cpuAndNeuralEngine. With it unset (next
    // block), all units are allowed, and so is low-precision GPU accumulation.
    ScopedCI ci("");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, platform::ml::MLComputeUnits::cpuAndNeuralEngine);
  }
  {
    ScopedCI ci(nullptr);
    const auto config = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(config.computeUnits, platform::ml::MLComputeUnits::all);
    EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
  }
  // The default store folder's last component is speaker-diarization, and loading needs exactly
  // these two compiled model folders.
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory().filename(), "speaker-diarization");
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

TEST(DiarizerModels, loadsBothModelsAndLeavesTheFolderAloneOnFailure) {
  voxl::testing::TempDir dir;
  // Only the segmentation model exists at first, so the load must fail with modelNotFound for the
  // embedding path.
  const auto segmentation = voxl::testing::writeToneSegmentationModel(dir.path(), {});
  const auto embedding = dir.path() / "wespeaker_v2.mlmodelc";
  try {
    DiarizerModels::load(segmentation, embedding);
    FAIL() << "the embedding model is missing";
  } catch (const platform::ml::MLError& e) {
    EXPECT_EQ(e.kind(), platform::ml::MLError::Kind::modelNotFound);
  }
  // A failed load must not delete or move the model that was already in place.
  EXPECT_TRUE(std::filesystem::exists(segmentation / "model.onnx"));

  // Writing the embedding model next to it completes the pair. The CPU-only configuration passed
  // in reaches the loaded embedding model, and the compilation time is recorded as positive.
  voxl::testing::writeSpectralEmbeddingModel(dir.path(), {});
  platform::ml::MLModelConfiguration cpu;
  cpu.computeUnits = platform::ml::MLComputeUnits::cpuOnly;
  const auto models = DiarizerModels::load(segmentation, embedding, cpu);
  ASSERT_TRUE(models.segmentationModel);
  ASSERT_TRUE(models.embeddingModel);
  EXPECT_GT(models.compilationDuration, 0.0);
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
}

// The diarizer repository on a hub on 127.0.0.1; the store's folder under the test's own
// data home.
class DiarizerModelsStore : public ::testing::Test {
 protected:
  using Progress = DownloadUtils::DownloadProgress;
  using Phase = DownloadUtils::DownloadPhase;

  // Both models go into one source folder, which is published on the fake hub under the diarizer
  // repository's remote path.
  void SetUp() override {
    const auto source = dir_.path() / "source";
    voxl::testing::writeToneSegmentationModel(source, {});
    voxl::testing::writeSpectralEmbeddingModel(source, {});
    hub_.addFolder(remote_, source);
  }

  // Downloads into <models>/my-diarizer, which the store reads as
  // <models>/speaker-diarization, with CPU-only models; records the progress.
  DiarizerModels download(bool ifNeeded = false) {
    // Cleared on each call, so a test sees only the reports from its latest download.
    progress_.clear();
    platform::ml::MLModelConfiguration cpu;
    cpu.computeUnits = platform::ml::MLComputeUnits::cpuOnly;
    auto handler = [this](const Progress& progress) { progress_.push_back(progress); };
    // The requested folder is my-diarizer, yet the tests expect files under
    // models_/speaker-diarization and no my-diarizer folder. The store folder therefore comes from
    // the parent of the given path.
    return ifNeeded ? DiarizerModels::downloadIfNeeded(models_ / "my-diarizer", cpu, handler)
                    : DiarizerModels::download(models_ / "my-diarizer", cpu, handler);
  }

  // Counts hub requests for one file of the repository, using the hub's resolve/main URL form.
  int fileRequests(const std::string& path) const { return hub_.requestCount("/" + remote_ + "/resolve/main/" + path); }

  voxl::testing::TempDir dir_;
  voxl::testing::FakeModelHub hub_;
  const std::string remote_{remotePath(Repo::diarizer)};
  const std::filesystem::path models_ = dir_.path() / "models";
  const std::filesystem::path store_ = models_ / "speaker-diarization";
  std::vector<Progress> progress_;
  // Declared after hub_ because it reads hub_.baseUrl() during construction. It points the
  // registry at the fake hub, clears the other registry variable and every token variable, and
  // keeps loopback requests off any proxy.
  voxl::testing::ScopedEnvironment env_{{"REGISTRY_URL", hub_.baseUrl()},
                                        {"MODEL_REGISTRY_URL", std::nullopt},
                                        {"NO_PROXY", "127.0.0.1"},
                                        {"no_proxy", "127.0.0.1"},
                                        {"HF_TOKEN", std::nullopt},
                                        {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
                                        {"HUGGINGFACEHUB_API_TOKEN", std::nullopt}};
};

TEST_F(DiarizerModelsStore, aFreshDownloadFetchesBothModelsIntoTheStoreFolder) {
  const auto models = download();
  ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
  EXPECT_GT(models.compilationDuration, 0.0);
  EXPECT_TRUE(std::filesystem::exists(store_ / "pyannote_segmentation.mlmodelc" / "model.onnx"));
  EXPECT_TRUE(std::filesystem::exists(store_ / "wespeaker_v2.mlmodelc" / "model.onnx"));
  EXPECT_FALSE(std::filesystem::exists(models_ / "my-diarizer"));
  // A fresh download fetches each file once.
  EXPECT_EQ(fileRequests("wespeaker_v2.mlmodelc/model.onnx"), 1);

  // Downloading, then one compiling step per model, then done.
  ASSERT_GE(progress_.size(), 4u);
  EXPECT_TRUE(std::any_of(progress_.begin(), progress_.end(),
                          [](const Progress& p) { return p.phase.kind == Phase::Kind::downloading; }));
  // The last three reports are fixed: compiling the segmentation model at 0.5, compiling the
  // embedding model at 0.75, and 1.0 with an empty name marking completion. Earlier reports
  // include downloading steps, and the fractions never decrease.
  const std::vector<Progress> tail(progress_.end() - 3, progress_.end());
  EXPECT_EQ(tail, (std::vector<Progress>{{0.5, Phase::compiling("pyannote_segmentation.mlmodelc")},
                                         {0.75, Phase::compiling("wespeaker_v2.mlmodelc")},
                                         {1.0, Phase::compiling("")}}));
  for (size_t i = 1; i < progress_.size(); ++i)
    EXPECT_GE(progress_[i].fractionCompleted, progress_[i - 1].fractionCompleted);
}

TEST_F(DiarizerModelsStore, aCompleteCacheLoadsWithoutTheHub) {
  download();
  hub_.clearRequests();
  // From here every hub request gets a 503, so success proves that both entry points load from the
  // complete cache.
  hub_.setHandler([](const voxl::testing::FakeModelHub::Request&) {
    return std::optional<voxl::testing::FakeModelHub::Reply>({.status = 503, .body = "offline"});
  });
  for (bool ifNeeded : {false, true}) {
    SCOPED_TRACE(ifNeeded ? "downloadIfNeeded" : "download");
    const auto models = download(ifNeeded);
    EXPECT_TRUE(models.segmentationModel && models.embeddingModel);
    // A cache hit still reports a zero-byte downloading step at 0.5 before the two compiling
    // steps.
    EXPECT_EQ(progress_, (std::vector<Progress>{{0.5, Phase::downloading(0, 0)},
                                                {0.5, Phase::compiling("pyannote_segmentation.mlmodelc")},
                                                {0.75, Phase::compiling("wespeaker_v2.mlmodelc")},
                                                {1.0, Phase::compiling("")}}));
  }
  EXPECT_EQ(hub_.requestCount(), 0);
}

TEST_F(DiarizerModelsStore, aDamagedCacheIsFetchedOnceMore) {
  download();
  // Removing one file of the embedding model makes the cache incomplete, and the next download
  // fetches only that file again.
  std::filesystem::remove(store_ / "wespeaker_v2.mlmodelc" / "coremldata.bin");
  hub_.clearRequests();
  const auto models = download();
  EXPECT_TRUE(models.segmentationModel && models.embeddingModel);
  EXPECT_EQ(fileRequests("wespeaker_v2.mlmodelc/coremldata.bin"), 1);
  EXPECT_TRUE(std::filesystem::exists(store_ / "wespeaker_v2.mlmodelc" / "coremldata.bin"));

  // A hub that serves a damaged model: fetched once more, then the failure passes through.
  std::filesystem::remove_all(store_);
  // With the store emptied and the hub serving a bad graph, loading fails after the download. The
  // store fetches the model once more and then throws the second failure.
  hub_.addFile(remote_, "wespeaker_v2.mlmodelc/model.onnx", "not a graph");
  hub_.clearRequests();
  EXPECT_THROW(download(), std::exception);
  EXPECT_EQ(fileRequests("wespeaker_v2.mlmodelc/model.onnx"), 2);
}

TEST_F(DiarizerModelsStore, aFailedDownloadPassesTheStoreErrorThrough) {
  // With both embedding files gone from the hub, the download fails and leaves no partial
  // embedding folder in the store.
  hub_.removeFile(remote_, "wespeaker_v2.mlmodelc/model.onnx");
  hub_.removeFile(remote_, "wespeaker_v2.mlmodelc/coremldata.bin");
  EXPECT_THROW(download(), std::exception);
  EXPECT_FALSE(std::filesystem::exists(store_ / "wespeaker_v2.mlmodelc"));
}

}  // namespace
}  // namespace VoxLattice
