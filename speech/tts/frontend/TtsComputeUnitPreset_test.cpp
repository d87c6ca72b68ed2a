#include "speech/tts/frontend/TtsComputeUnitPreset.h"

#include <gtest/gtest.h>

#include <fstream>

#include "speech/tts/frontend/TtsBackend.h"
#include "speech/tts/frontend/TtsCacheDirectory.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using Preset = TtsComputeUnitPreset;
using platform::ml::MLComputeUnits;

TEST(TtsComputeUnitPreset, rawValuesCliWordsAndUnits) {
  struct Case {
    Preset preset;
    const char* raw;
    const char* cli;
    std::optional<MLComputeUnits> units;
  };
  const Case cases[] = {
      {Preset::default_, "default", "default", std::nullopt},
      {Preset::allAne, "allAne", "all-ane", MLComputeUnits::cpuAndNeuralEngine},
      {Preset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", MLComputeUnits::cpuAndGPU},
      {Preset::cpuOnly, "cpuOnly", "cpu-only", MLComputeUnits::cpuOnly},
  };
  ASSERT_EQ(std::size(cases), kAllTtsComputeUnitPresets.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(kAllTtsComputeUnitPresets[i], c.preset);
    EXPECT_EQ(rawValue(c.preset), c.raw);
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue(c.raw), c.preset);
    EXPECT_EQ(cliValue(c.preset), c.cli);
    EXPECT_EQ(ttsComputeUnitPresetFromCliValue(cliValue(c.preset)), c.preset);
    EXPECT_EQ(uniformUnits(c.preset), c.units);
  }
  // Raw values match exactly; "all-ane" is a command-line word only.
  EXPECT_EQ(ttsComputeUnitPresetFromRawValue("all-ane"), std::nullopt);
  EXPECT_EQ(ttsComputeUnitPresetFromRawValue("CpuOnly"), std::nullopt);
}

TEST(TtsComputeUnitPreset, commandLineWordsAreLowerCasedButNotTrimmed) {
  struct Case {
    const char* word;
    std::optional<Preset> preset;
  };
  const Case cases[] = {
      {"DEFAULT", Preset::default_},
      {"Ane", Preset::allAne},
      {"Neural-Engine", Preset::allAne},
      {"all-ane", Preset::allAne},
      {"CPUandGPU", Preset::cpuAndGpu},
      {"gpu", Preset::cpuAndGpu},
      {"Cpu-And-Gpu", Preset::cpuAndGpu},
      {"CPU", Preset::cpuOnly},
      {"cpuonly", Preset::cpuOnly},
      {"Cpu-Only", Preset::cpuOnly},
      {"allAne", std::nullopt},
      {" cpu", std::nullopt},
      {"cpu ", std::nullopt},
      {"", std::nullopt},
      {"all", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ttsComputeUnitPresetFromCliValue(c.word), c.preset);
  }
}

TEST(TtsConstants, recommendedVoiceIsAKokoroEnglishVoice) {
  EXPECT_EQ(TtsConstants::recommendedVoice, "af_heart");
  EXPECT_NE(TtsBackend::zododiVav, TtsBackend::pocketTts);
}

TEST(TtsCacheDirectory, createsTheFolderOnceUnderHome) {
  voxl::testing::TempDir home;
  voxl::testing::ScopedEnvironment env({{"HOME", home.path().string()}});
  const auto expected = home.path() / ".cache" / "voxlattice";
  EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  std::ofstream(expected / "marker") << "x";
  EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
  EXPECT_TRUE(std::filesystem::exists(expected / "marker"));
}

TEST(TtsCacheDirectory, aFileInTheWayCountsAsPresentAndAnUncreatableFolderFails) {
  voxl::testing::TempDir home;
  {
    voxl::testing::ScopedEnvironment env({{"HOME", home.path().string()}});
    std::filesystem::create_directory(home.path() / ".cache");
    std::ofstream(home.path() / ".cache" / "voxlattice") << "not a folder";
    EXPECT_EQ(TtsCacheDirectory::ensure(), home.path() / ".cache" / "voxlattice");
  }
  std::ofstream(home.path() / "plain") << "x";
  voxl::testing::ScopedEnvironment env({{"HOME", (home.path() / "plain").string()}});
  EXPECT_THROW(TtsCacheDirectory::ensure(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace VoxLattice
