#pragma once
// Publishes the progress of long transcriptions as sessions of fractions between 0 and 1.
// A session opens with 0.0, carries the reported fractions (clamped into [0, 1]) and ends
// with 1.0 and a normal end, or with an error. Each recogniser owns one emitter.
//
//   ProgressEmitter emitter;
//   ProgressStream stream = emitter.ensureSession();   // yields 0.0
//   emitter.report(0.4);
//   emitter.finishSession();                           // yields 1.0, then the end
//   // stream: 0.0, 0.4, 1.0, end
//
// Calls may come from any thread; they run one at a time. An emitter destroyed while a
// session is open ends that session normally, without a final 1.0, so no reader waits
// forever.

#include <exception>
#include <mutex>
#include <optional>

#include "speech/asr/ProgressStream.h"

namespace VoxLattice {

class ProgressEmitter {
 public:
  ProgressEmitter() = default;
  ~ProgressEmitter();
  ProgressEmitter(const ProgressEmitter&) = delete;
  ProgressEmitter& operator=(const ProgressEmitter&) = delete;

  // The open session's stream; opens one (yielding 0.0) when none is open.
  ProgressStream ensureSession();
  // Forwards the value to the open session: at most 0 becomes 0.0, above 1 becomes 1.0,
  // anything else (NaN included) as it is. Dropped when no session is open.
  void report(double progress);
  // Yields 1.0 and ends the open session normally; nothing when none is open.
  void finishSession();
  // Ends the open session with `error`, without a final value.
  void failSession(std::exception_ptr error);

 private:
  ProgressStream startSession();

  std::mutex mutex_;  // guards the three fields below
  std::optional<ProgressStream> continuation_;
  std::optional<ProgressStream> streamStorage_;
  bool isActive_ = false;
};

}  // namespace VoxLattice
