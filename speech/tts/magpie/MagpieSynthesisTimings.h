#pragma once
// Wall-clock seconds per stage of a Magpie synthesis, summed over its chunks.
//
//   timings.arLoopSeconds;

namespace VoxLattice {

struct MagpieSynthesisTimings {
  double textEncoderSeconds = 0;
  double prefillSeconds = 0;
  double arLoopSeconds = 0;
  double decoderStepSeconds = 0;
  double samplerSeconds = 0;
  double nanocodecSeconds = 0;
};

}  // namespace VoxLattice
