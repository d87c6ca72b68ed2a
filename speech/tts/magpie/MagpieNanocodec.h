#pragma once
// Turns one chunk's audio codes into 22 050 Hz samples with the codec model, in windows
// of the model's frame count ("tokens" [1, numCodebooks, tIn]) that overlap by up to 16
// frames; each window's leading context is dropped when the windows are stitched.
//
//   MagpieNanocodec codec(store.nanocodecDecoder(), 8, 1024);
//   std::vector<float> samples = codec.decode(rows);   // rows[k][frame]
//
// Immutable after construction; decode calls from several threads share only the model.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ml/MLModel.h"

namespace VoxLattice {

class MagpieNanocodec {
 public:
  MagpieNanocodec(std::shared_ptr<const platform::ml::MLModel> model, int numCodebooks, int samplesPerFrame);

  // T x samplesPerFrame samples for numCodebooks lists of T codes (T 0: none, without a
  // model call). Throws std::invalid_argument for lists that do not fit,
  // MagpieError::inferenceFailed("nanocodec", ...) for a missing "audio" output or one
  // that is not made of 16- or 32-bit floats, and the runtime's errors unchanged.
  std::vector<float> decode(const std::vector<std::vector<std::int32_t>>& frames) const;

  int tIn() const { return tIn_; }
  int stride() const { return stride_; }
  int overlap() const { return tIn_ - stride_; }

  // The third dimension the model's "tokens" input fixes, else `fallback`.
  static int detectTIn(const platform::ml::MLModel& model, int fallback);

 private:
  std::shared_ptr<const platform::ml::MLModel> model_;
  int numCodebooks_;
  int tIn_;
  int stride_;
  int samplesPerFrame_;
};

}  // namespace VoxLattice
