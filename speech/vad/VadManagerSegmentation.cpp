// Speech segmentation of whole recordings (VadManager's segmentSpeech family).

#include <algorithm>

#include "speech/vad/VadManager.h"
#include "speech/vad/internal/SpeechRanges.h"

namespace VoxLattice {

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
  // Validates before running the model, so a bad config fails without any model work. The true
  // sample count is passed on so ranges are clipped to it, not to the padded chunk ends.
  config.validate();
  const auto results = processAudioSamples(samples);
  return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const VadResult> results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  config.validate();
  std::vector<VadSegment> segments;
  // No chunks or no samples gives no segments.
  if (results.empty() || totalSamples < 1) return segments;
  std::vector<float> probabilities(results.size());
  std::transform(results.begin(), results.end(), probabilities.begin(),
                 [](const VadResult& r) { return r.probability; });
  // config.enterThreshold receives the manager's current defaultThreshold; currentConfig takes the
  // mutex itself.
  const float threshold = config.enterThreshold(currentConfig().defaultThreshold);
  for (auto [start, end] : internal::detectSpeechSampleRanges(probabilities, totalSamples, threshold, config)) {
    start = std::clamp<std::int64_t>(start, 0, totalSamples);
    end = std::clamp<std::int64_t>(end, start, totalSamples);
    // Sample indices become seconds at 16000 per second, e.g. 8192 becomes 0.512 s. This happens
    // after clamping into [0, totalSamples], with end never before start.
    segments.push_back({static_cast<double>(start) / 16000.0, static_cast<double>(end) / 16000.0});
  }
  return segments;
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
  std::vector<std::vector<float>> pieces;
  const auto count = static_cast<std::int64_t>(samples.size());
  for (const auto& segment : segmentSpeech(samples, config)) {
    // Seconds are turned back into samples and clamped again, so each slice stays inside the
    // input.
    const auto start = std::clamp<std::int64_t>(segment.startSample(), 0, count);
    const auto end = std::clamp<std::int64_t>(segment.endSample(), start, count);
    pieces.emplace_back(samples.begin() + start, samples.begin() + end);
  }
  return pieces;
}

}  // namespace VoxLattice
