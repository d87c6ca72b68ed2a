/*
 * Checks the preset table row by row, in the order of kAllTtsComputeUnitPresets. Also checks the
 * command-line parser against mixed-case aliases and near misses. A last test checks the
 * recommended voice constant and that two backend values differ.
 */
#include "speech/tts/frontend/TtsComputeUnitPreset.h"

#include <gtest/gtest.h>

#include "speech/tts/frontend/TtsBackend.h"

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
  // Guards the index-by-index comparison below: a preset added without a matching row fails here
  // instead of going untested.
  ASSERT_EQ(std::size(cases), kAllTtsComputeUnitPresets.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(kAllTtsComputeUnitPresets[i], c.preset);
    EXPECT_EQ(rawValue(c.preset), c.raw);
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue(c.raw), c.preset);
    EXPECT_EQ(cliValue(c.preset), c.cli);
    // Round-trips through the canonical command-line word, so the parser must accept every word
    // cliValue produces.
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
  // Camel-case raw names such as "allAne" are not command-line words. A leading or trailing space,
  // an empty word or a prefix like "all" matches nothing.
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

// TtsConstants and TtsBackend come from the included backend header.
TEST(TtsConstants, recommendedVoiceIsAKokoroEnglishVoice) {
  EXPECT_EQ(TtsConstants::recommendedVoice, "af_heart");
  EXPECT_NE(TtsBackend::zododiVav, TtsBackend::pocketTts);
}

}  // namespace
}  // namespace VoxLattice
