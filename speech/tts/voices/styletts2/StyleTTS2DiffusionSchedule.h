#pragma once
// The Karras noise schedule of the StyleTTS2 diffusion sampler.
//
//   auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(5, 1e-4, 3.0, 9.0);
//   // about 3.0, 0.55791, 0.070362, 0.0047578, 0.0001, 0

#include <vector>

namespace VoxLattice::StyleTTS2DiffusionSchedule {

// numSteps + 1 noise levels falling from sigmaMax to sigmaMin, then 0. numSteps must be
// at least 2 (std::invalid_argument otherwise).
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);

}  // namespace VoxLattice::StyleTTS2DiffusionSchedule
