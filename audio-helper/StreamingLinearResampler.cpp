/*
 * Each output sample interpolates between the two pending samples around readPosition_, which then
 * advances by source rate over target rate.
 */
#include "audio-helper/StreamingLinearResampler.h"

#include <algorithm>

namespace audiohelper {

StreamingLinearResampler::StreamingLinearResampler(double targetRate) : targetRate_(targetRate) {}

std::vector<float> StreamingLinearResampler::process(std::span<const float> samples, double rate) {
  if (samples.empty()) return {};
  // Written as negations so that a NaN rate passes the block through too.
  if (!(rate > 0.0) || !(targetRate_ > 0.0)) return {samples.begin(), samples.end()};
  // A first block or a changed rate restarts, since samples at two rates cannot be interpolated
  // together.
  if (!sourceRate_ || *sourceRate_ != rate) {
    sourceRate_ = rate;
    pending_.clear();
    readPosition_ = 0.0;
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  if (rate == targetRate_) {
    std::vector<float> out(pending_.begin(), pending_.end());
    pending_.clear();
    readPosition_ = 0.0;
    return out;
  }
  const double step = rate / targetRate_;
  std::vector<float> out;
  out.reserve(static_cast<size_t>(static_cast<double>(samples.size()) / step) + 2);
  for (;;) {
    const size_t j = static_cast<size_t>(readPosition_);
    // Stop once the right neighbour is missing; samples before index j are no longer needed, so
    // they are dropped and the position is shifted to match, e.g. position 5.5 with 6 pending
    // drops 5 and leaves 0.5.
    if (j + 1 >= pending_.size()) {
      const size_t drop = std::min(pending_.size(), j);
      if (drop > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
        readPosition_ -= static_cast<double>(drop);
      }
      return out;
    }
    const float frac = static_cast<float>(readPosition_ - static_cast<double>(j));
    out.push_back((1.0f - frac) * pending_[j] + pending_[j + 1] * frac);
    readPosition_ += step;
  }
}

}  // namespace audiohelper
