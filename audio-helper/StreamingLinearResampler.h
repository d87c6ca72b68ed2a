#pragma once
// Linear-interpolation resampling of a stream of blocks: unread samples and the
// fractional read position carry from one block to the next, so output samples stay
// evenly spaced across blocks and no samples are lost at block edges. One instance per
// stream, used from one thread.
//
//   StreamingLinearResampler resampler(16000);
//   auto out = resampler.process(block, 44100);   // 441 in -> 159 or 160 out

#include <optional>
#include <span>
#include <vector>

namespace audiohelper {

class StreamingLinearResampler {
 public:
  explicit StreamingLinearResampler(double targetRate);

  // The output samples the block makes available. A rate change drops what is pending;
  // a non-positive rate (or target) passes the block through unchanged.
  std::vector<float> process(std::span<const float> samples, double rate);

  double targetRate() const { return targetRate_; }
  std::optional<double> sourceRate() const { return sourceRate_; }
  size_t pendingCount() const { return pending_.size(); }
  double readPosition() const { return readPosition_; }

 private:
  double targetRate_;
  std::optional<double> sourceRate_;
  std::vector<float> pending_;  // received samples not yet consumed; [0] is the oldest
  double readPosition_ = 0.0;   // fractional index into pending_ of the next output
};

}  // namespace audiohelper
