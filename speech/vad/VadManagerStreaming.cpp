// Streaming voice activity (VadManager::processStreamingChunk).

#include <algorithm>
#include <cmath>

#include "speech/vad/VadManager.h"

namespace VoxLattice {
namespace {

// Rounds the time to timeResolution decimals: sample 4096 with resolution 2 is 0.256 s, times 100
// gives 25.6, rounded to 26, so 0.26.
double roundedSeconds(std::int64_t sampleIndex, int timeResolution) {
  const double scale = std::pow(10.0, timeResolution);
  return std::round(static_cast<double>(sampleIndex) / 16000.0 * scale) / scale;  // halves away from zero
}

}  // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  config.validate();
  std::lock_guard lock(mutex_);
  if (!vadModel_) throw VadError::notInitialized();

  VadStreamResult result;
  VadStreamState& next = result.state;
  next = state;
  next.pendingSamples.insert(next.pendingSamples.end(), chunk.begin(), chunk.end());
  // processedSamples counts every sample received, whether already run or still pending.
  next.processedSamples += static_cast<std::int64_t>(chunk.size());

  const float enter = config.enterThreshold(config_.defaultThreshold);
  const float exit = config.effectiveNegativeThreshold(enter);
  const std::int64_t padding = config.paddingSamples();
  const std::int64_t minSilence = config.minSilenceSamples();
  constexpr auto C = static_cast<std::int64_t>(chunkSize);

  // Stream position at the end of the model chunks run so far.
  std::int64_t position = next.processedSamples - static_cast<std::int64_t>(next.pendingSamples.size());
  // position starts at received minus pending, e.g. 5000 - 904 = 4096. Chunks are read from
  // consumed onward and erased only after the loop.
  std::size_t consumed = 0;
  for (; next.pendingSamples.size() - consumed >= chunkSize; consumed += chunkSize) {
    const std::span<const float> whole(next.pendingSamples.data() + consumed, chunkSize);
    VadResult model = processChunkLocked(whole, next.modelState);
    next.modelState = std::move(model.outputState);
    next.lastProbability = model.probability;
    position += C;
    const float p = model.probability;

    std::optional<VadStreamEvent> event;
    if (p >= enter) {
      // A start fires only on the transition into speech. It is placed at the start of this chunk
      // (position - C), minus the padding and not before 0: a chunk ending at 8192 with 480
      // padding samples gives 3616. Any speech chunk also cancels a pending end.
      if (!next.triggered)
        event =
            VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(position - padding - C, 0), {}};
      next.triggered = true;
      next.tempEndSample.reset();
    } else if (p < exit && next.triggered) {
      // Probabilities between exit and enter change nothing. The first silent chunk's end is
      // remembered, and the end fires once the chunks since then span minSilence; with minSilence
      // 0 it fires on that first silent chunk.
      if (!next.tempEndSample) next.tempEndSample = position;
      if (position - *next.tempEndSample >= minSilence) {
        // The speech ends where the first silent chunk began (its end minus its size,
        // which is always one whole chunk here), plus the padding.
        event = VadStreamEvent{
            VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(*next.tempEndSample - C + padding, 0), {}};
        next.triggered = false;
        next.tempEndSample.reset();
      }
    }
    if (event) {
      if (returnSeconds) event->time = roundedSeconds(event->sampleIndex, timeResolution);
      result.events.push_back(*event);
    }
  }
  // Fewer than 4096 leftover samples stay pending for the next call.
  next.pendingSamples.erase(next.pendingSamples.begin(),
                            next.pendingSamples.begin() + static_cast<std::ptrdiff_t>(consumed));
  // event is the last of this call's events; probability keeps the previous value when no whole
  // chunk ran.
  if (!result.events.empty()) result.event = result.events.back();
  result.probability = next.lastProbability;
  return result;
}

}  // namespace VoxLattice
