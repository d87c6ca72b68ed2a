#pragma once
// The meeting detector's core: polls the audio-input processes every 2 s, keeps those
// of meeting applications and of browsers showing a meeting page, and turns the noisy
// per-poll picture into debounced events: `meeting_detected` once the same candidate
// leads two polls in a row, `meeting_ended` once the meeting's candidate is missing
// from three polls in a row. Every poll may also send a heartbeat (at most one per
// 10 s) and writes diagnostics when what it saw changed.
//
//   MeetingDetectorService service(emitter);
//   service.start();  // first poll at once, then every 2 s on the service's timer queue
//   ...
//   service.stop();

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-helpers/meeting-detector/BrowserMeetingURLClassifier.h"
#include "desktop-helpers/meeting-detector/JsonEmitter.h"
#include "desktop-helpers/meeting-detector/MeetingProcessClassifier.h"
#include "platform/capture/AudioInputProcesses.h"
#include "platform/concurrency/TimerQueue.h"

namespace QuorvalenMeetingDetector {

struct AudioProcessSnapshot {
  std::uint32_t objectID = 0;
  std::optional<std::int32_t> pid;
  std::string bundleID;  // the application identifier; empty when unknown
  std::string name;
  bool isRunningInput = false;
};

enum class MeetingProcessKind { native, browser };

struct MeetingProcessCandidate {
  std::string key;  // "native|Zoom|us.zoom.xos"
  std::string owner;
  MeetingProcessKind kind;
};

// Reads the audio-input processes and names them.
class AudioProcessMonitor {
 public:
  explicit AudioProcessMonitor(std::unique_ptr<platform::desktop::AudioInputProcessSource> source);
  // Writes one diagnostic line when the sound server cannot be reached, and one when it
  // can again.
  std::vector<AudioProcessSnapshot> snapshots();

 private:
  std::unique_ptr<platform::desktop::AudioInputProcessSource> source_;
  bool serverReachable_ = true;
};

class MeetingDetectorService {
 public:
  using MonotonicClock = std::function<std::uint64_t()>;  // nanoseconds, never decreasing

  struct Dependencies {
    std::unique_ptr<platform::desktop::AudioInputProcessSource> processes;
    std::unique_ptr<TabQuery> tabQuery;
    MonotonicClock monotonicNanoseconds;
    BrowserMeetingURLClassifier::WallClock wallClock;
    // Where the polls run; absent, the service makes a serial queue of its own.
    std::shared_ptr<platform::concurrency::TimerQueue> queue;
  };
  // The platform's process list and tab query, the system clocks, a serial queue.
  static Dependencies systemDependencies();

  MeetingDetectorService(JsonEmitter& emitter, Dependencies dependencies = systemDependencies());
  ~MeetingDetectorService();
  MeetingDetectorService(const MeetingDetectorService&) = delete;
  MeetingDetectorService& operator=(const MeetingDetectorService&) = delete;

  // Starts polling on the service's queue and returns at once; no effect while polling.
  void start();
  // Stops polling and forgets the meeting state, without an event. Returns at once;
  // a poll in progress finishes on its own.
  void stop();

  // One poll. Called on the queue; tests call it directly.
  void poll();

  bool inMeeting() const { return inMeeting_; }
  const std::optional<std::string>& currentMeetingOwner() const { return currentMeetingOwner_; }

  static constexpr double pollIntervalSeconds = 2.0;
  static constexpr int requiredConsecutiveHitsToEnter = 2;
  static constexpr int requiredMissesToExit = 3;
  static constexpr std::uint64_t heartbeatIntervalNanoseconds = 10'000'000'000ull;
  static constexpr double slowPollLogThresholdMilliseconds = 500.0;

 private:
  std::vector<MeetingProcessCandidate> candidatesFrom(const std::vector<AudioProcessSnapshot>& snapshots);
  void writeDiagnostics(const std::vector<AudioProcessSnapshot>& snapshots,
                        const std::vector<MeetingProcessCandidate>& candidates);
  void decide(const std::vector<MeetingProcessCandidate>& candidates);
  void finishPoll(std::uint64_t startNanoseconds, std::int64_t candidateCount);
  void resetState();
  void tick();  // on the queue: arms the next tick, then polls

  JsonEmitter& emitter_;
  AudioProcessMonitor audioProcessMonitor_;
  MeetingProcessClassifier processClassifier_;
  BrowserMeetingURLClassifier browserURLClassifier_;
  MonotonicClock monotonicNanoseconds_;

  // Poll state, touched only by whoever runs poll(): the queue, or a test.
  bool inMeeting_ = false;
  std::optional<std::string> currentMeetingKey_;
  std::optional<std::string> currentMeetingOwner_;
  std::optional<std::string> candidateMeetingKey_;
  int consecutiveHits_ = 0;
  int consecutiveMisses_ = 0;
  std::optional<std::string> lastDebugSignature_;
  std::uint64_t lastHeartbeatNanoseconds_ = 0;

  // Touched only on the queue.
  bool polling_ = false;
  std::optional<platform::concurrency::TimerQueue::TimerId> timer_;
  // Last, so that it goes first: a queue of the service's own is drained and joined
  // while everything its work touches still exists.
  std::shared_ptr<platform::concurrency::TimerQueue> queue_;
};

}  // namespace QuorvalenMeetingDetector
