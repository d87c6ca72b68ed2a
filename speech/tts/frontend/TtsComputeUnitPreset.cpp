/*
 * Maps each compute-unit preset to two spellings and one compute-unit choice. rawValue gives the
 * stored camel-case name, cliValue the hyphenated command-line word, and uniformUnits the platform
 * setting. Raw values are parsed by searching kAllTtsComputeUnitPresets against rawValue, so the
 * two always agree. Command-line words are lower-cased (ASCII only) and checked against a fixed
 * list of aliases.
 */
#include "speech/tts/frontend/TtsComputeUnitPreset.h"

#include <string>

namespace VoxLattice {

std::string_view rawValue(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::default_: return "default";
    case TtsComputeUnitPreset::allAne: return "allAne";
    case TtsComputeUnitPreset::cpuAndGpu: return "cpuAndGpu";
    case TtsComputeUnitPreset::cpuOnly: return "cpuOnly";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer; it
  // falls back to the default name.
  return "default";
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw) {
  // Linear search with an exact, case-sensitive comparison, so "CpuOnly" finds nothing.
  for (const auto preset : kAllTtsComputeUnitPresets) {
    if (rawValue(preset) == raw) return preset;
  }
  return std::nullopt;
}

std::string_view cliValue(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::default_: return "default";
    case TtsComputeUnitPreset::allAne: return "all-ane";
    case TtsComputeUnitPreset::cpuAndGpu: return "cpu-and-gpu";
    case TtsComputeUnitPreset::cpuOnly: return "cpu-only";
  }
  return "default";
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view word) {
  // Command-line words are ASCII; other bytes stay as they are and match nothing.
  std::string lower(word);
  // Only A to Z change; for example "Cpu-Only" becomes "cpu-only" before the comparisons below.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "default") return TtsComputeUnitPreset::default_;
  if (lower == "all-ane" || lower == "ane" || lower == "neural-engine") return TtsComputeUnitPreset::allAne;
  if (lower == "cpu-and-gpu" || lower == "cpuandgpu" || lower == "gpu") return TtsComputeUnitPreset::cpuAndGpu;
  if (lower == "cpu-only" || lower == "cpu" || lower == "cpuonly") return TtsComputeUnitPreset::cpuOnly;
  return std::nullopt;
}

std::optional<platform::ml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::default_: return std::nullopt;
    case TtsComputeUnitPreset::allAne: return platform::ml::MLComputeUnits::cpuAndNeuralEngine;
    case TtsComputeUnitPreset::cpuAndGpu: return platform::ml::MLComputeUnits::cpuAndGPU;
    case TtsComputeUnitPreset::cpuOnly: return platform::ml::MLComputeUnits::cpuOnly;
  }
  return std::nullopt;
}

}  // namespace VoxLattice
