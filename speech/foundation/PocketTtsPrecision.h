#pragma once
// The model precision of the PocketTTS voice: which flow language model step a language
// pack uses (fp16: "flowlm_step", int8: "flowlm_stepv2").
//
//   ModelNames::PocketTTS::flowlmStepFile(PocketTtsPrecision::int8);  // "flowlm_stepv2.mlmodelc"

namespace VoxLattice {

enum class PocketTtsPrecision { fp16, int8 };

}  // namespace VoxLattice
