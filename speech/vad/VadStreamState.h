#pragma once
// A live voice-activity stream: the caller-owned state, its speech start and end events,
// and the result of feeding one chunk of any size.
//
//   VadStreamState state = manager.makeStreamState();
//   for (auto& chunk : chunks) {
//     auto result = manager.processStreamingChunk(chunk, state, config);
//     for (auto& event : result.events) ...;  // event.isStart(), event.time
//     state = std::move(result.state);
//   }

#include <cstdint>
#include <optional>
#include <vector>

#include "speech/vad/VadState.h"

namespace VoxLattice {

struct VadStreamState {
  VadState modelState = VadState::initial();  // recurrent state and context for the next model chunk
  bool triggered = false;                     // the stream is inside speech
  // While inside speech: the stream position at the end of the first chunk of the
  // current silence run.
  std::optional<std::int64_t> tempEndSample;
  std::int64_t processedSamples = 0;  // samples received on this stream
  // Received samples not yet run through the model (always fewer than one chunk): the
  // model only ever sees whole 4096-sample chunks, so any split of the audio into
  // chunks gives the same probabilities and events.
  std::vector<float> pendingSamples;
  float lastProbability = 0.0f;  // probability of the last whole chunk (0 before the first)

  static VadStreamState initial() { return {}; }

  bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };

  Kind kind = Kind::speechStart;
  std::int64_t sampleIndex = 0;  // stream position, padding applied
  std::optional<double> time;    // sampleIndex in seconds, rounded; absent unless asked for

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }

  bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
  VadStreamState state;  // pass it with the next chunk of the stream
  // Every event of this call, in stream order (a call that completes several model
  // chunks can both end and start speech).
  std::vector<VadStreamEvent> events;
  // The last of `events`: the stream's speech state after this call changed to it.
  std::optional<VadStreamEvent> event;
  // Probability of the last whole 4096-sample chunk; when this call completed none, the
  // stream's previous probability.
  float probability = 0.0f;
};

}  // namespace VoxLattice
