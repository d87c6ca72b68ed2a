#pragma once
// The error a recognition step throws when its caller asked it to stop (the caller's
// std::stop_token was signalled). Work done before the check stays as it was.
//
//   try { decoder.decodeWithTimings(..., stopToken); }
//   catch (const VoxLattice::CancellationError&) { /* the caller stopped it */ }

#include <stdexcept>
#include <stop_token>

namespace VoxLattice {

class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The operation was cancelled") {}

  // Throws CancellationError when `token` has been asked to stop.
  static void checkCancellation(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
  }
};

}  // namespace VoxLattice
