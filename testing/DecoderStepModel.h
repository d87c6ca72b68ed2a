#pragma once
// A decoder step with a key/value cache, for tests and benchmarks of the model runtime:
// `layers` blocks of single-head attention over the cache and a feed-forward layer,
// each block extending its caches by the step's key and value. The caches have the
// layout [1, T, width], so the cache time axis follows only a dimension of 1.
//
//   inputs:  x float[1, 1, width], past_k<i>, past_v<i> float[1, T, width]
//   outputs: y float[1, 1, width], present_k<i>, present_v<i> float[1, T + 1, width]
//
//   voxl::testing::TempDir dir;
//   auto folder = writeModelFolder(dir.path(), "Step", voxl::testing::decoderStepModel({}));
//   // feed present_k<i> / present_v<i> back as the next step's past_k<i> / past_v<i>

#include <cstdint>

#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {

struct DecoderStepLayout {
  int layers = 2;
  std::int64_t width = 64;
  std::int64_t feedForward = 256;
  std::uint32_t seed = 1;  // of the weights
};

SmallModel decoderStepModel(const DecoderStepLayout& layout);

}  // namespace voxl::testing
