#include "speech/diarization/DiarizerModels.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/ml/MLError.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

// Sets or clears CI for one scope and restores what was there.
class ScopedCI {
 public:
  explicit ScopedCI(const char* value) {
    if (const char* old = std::getenv("CI")) saved_ = old;
    if (value) {
      setenv("CI", value, 1);
    } else {
      unsetenv("CI");
    }
  }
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
    ScopedCI ci("");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, platform::ml::MLComputeUnits::cpuAndNeuralEngine);
  }
  {
    ScopedCI ci(nullptr);
    const auto config = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(config.computeUnits, platform::ml::MLComputeUnits::all);
    EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
  }
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory().filename(), "speaker-diarization");
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

TEST(DiarizerModels, loadsBothModelsAndLeavesTheFolderAloneOnFailure) {
  voxl::testing::TempDir dir;
  const auto segmentation = voxl::testing::writeToneSegmentationModel(dir.path(), {});
  try {
    DiarizerModels::load(dir.path());
    FAIL() << "the embedding model is missing";
  } catch (const platform::ml::MLError& e) {
    EXPECT_EQ(e.kind(), platform::ml::MLError::Kind::modelNotFound);
  }
  EXPECT_TRUE(std::filesystem::exists(segmentation / "model.onnx"));

  voxl::testing::writeSpectralEmbeddingModel(dir.path(), {});
  platform::ml::MLModelConfiguration cpu;
  cpu.computeUnits = platform::ml::MLComputeUnits::cpuOnly;
  const auto models = DiarizerModels::load(dir.path(), cpu);
  ASSERT_TRUE(models.segmentationModel);
  ASSERT_TRUE(models.embeddingModel);
  EXPECT_GT(models.compilationDuration, 0.0);
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
}

}  // namespace
}  // namespace VoxLattice
