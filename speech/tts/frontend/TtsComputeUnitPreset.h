#pragma once
// The compute-unit preset a caller (typically a command-line front end) picks for a voice,
// with its canonical command-line word and the one compute-unit choice it stands for.
//
//   auto preset = VoxLattice::ttsComputeUnitPresetFromCliValue("ANE");  // allAne
//   VoxLattice::cliValue(*preset);                                      // "all-ane"
//   VoxLattice::uniformUnits(*preset);                                  // cpuAndNeuralEngine

#include <array>
#include <optional>
#include <string_view>

#include "platform/ml/MLModelConfiguration.h"

namespace VoxLattice {

// `default_` is the preset "default" (the keyword cannot be a name).
enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly };

// Every preset, in declaration order.
inline constexpr std::array<TtsComputeUnitPreset, 4> kAllTtsComputeUnitPresets = {
    TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly};

// "default", "allAne", "cpuAndGpu", "cpuOnly".
std::string_view rawValue(TtsComputeUnitPreset preset);
// The preset whose raw value is exactly `raw`; absent for any other text.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw);

// "default", "all-ane", "cpu-and-gpu", "cpu-only".
std::string_view cliValue(TtsComputeUnitPreset preset);
// The preset of a command-line word, compared after lower-casing (no trimming):
// "default"; "all-ane", "ane", "neural-engine"; "cpu-and-gpu", "cpuandgpu", "gpu";
// "cpu-only", "cpu", "cpuonly". Absent for any other word.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view word);

// The one choice for every model of a voice; absent for `default_`, where each model
// keeps its own.
std::optional<platform::ml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

}  // namespace VoxLattice
