/*
 * Polls the sound server for clients taking audio input and turns them into meeting events.
 * AudioProcessMonitor maps each client to a snapshot with an identity and a display name. Each
 * poll filters snapshots into candidates, logs inputs and candidates when they change, runs the
 * enter/exit counting in decide() and writes a throttled heartbeat. start(), stop(), the
 * destructor and every tick do their work on one serial queue, where the poll state is kept; each
 * tick arms the next.
 */
#include "desktop-helpers/meeting-detector/MeetingDetectorService.h"

#include <algorithm>
#include <cstdio>

#include "platform/concurrency/SerialTimerQueue.h"

namespace QuorvalenMeetingDetector {
namespace {

std::uint64_t steadyNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Sorted so the same set in any order gives the same text, e.g. {"b", "a"} gives "a, b", which
// keeps the diagnostic signature stable.
std::string joinedSorted(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += entries[i];
  }
  return out;
}

}  // namespace

AudioProcessMonitor::AudioProcessMonitor(std::unique_ptr<platform::desktop::AudioInputProcessSource> source)
    : source_(std::move(source)) {}

std::vector<AudioProcessSnapshot> AudioProcessMonitor::snapshots() {
  std::vector<AudioProcessSnapshot> out;
  const auto processes = source_->list();
  // Read after list() and logged only on a change, so an unreachable server gives one line rather
  // than one per poll.
  if (const bool reachable = source_->serverReachable(); reachable != serverReachable_) {
    serverReachable_ = reachable;
    debugLog(reachable ? "Sound server reachable again"
                       : "Sound server cannot be reached; no audio input is seen until it can");
  }
  for (const auto& process : processes) {
    AudioProcessSnapshot snapshot;
    snapshot.objectID = process.objectID;
    snapshot.pid = process.pid;
    // The identity falls back from the client's application id to one derived from its executable,
    // then to the executable itself.
    snapshot.bundleID = !process.applicationId.empty()
                            ? process.applicationId
                            : MeetingProcessClassifier::identityForExecutable(process.executable);
    if (snapshot.bundleID.empty()) snapshot.bundleID = process.executable;
    // A client with no identity and no pid is dropped, so the "pid:" branch below always has a
    // pid.
    if (snapshot.bundleID.empty() && !snapshot.pid) continue;
    // The application name is used only for a client with a known pid; otherwise the identity
    // names it.
    if (snapshot.pid && !process.applicationName.empty()) {
      snapshot.name = process.applicationName;
    } else if (!snapshot.bundleID.empty()) {
      snapshot.name = snapshot.bundleID;
    } else {
      snapshot.name = "pid:" + std::to_string(*snapshot.pid);
    }
    snapshot.isRunningInput = process.isRunningInput;
    out.push_back(std::move(snapshot));
  }
  return out;
}

MeetingDetectorService::Dependencies MeetingDetectorService::systemDependencies() {
  // The null queue at the end makes the constructor create its own serial timer queue.
  return {std::make_unique<platform::desktop::PulseAudioInputProcesses>(), std::make_unique<UnavailableTabQuery>(),
          steadyNanoseconds, std::chrono::system_clock::now, nullptr};
}

MeetingDetectorService::MeetingDetectorService(JsonEmitter& emitter, Dependencies dependencies)
    : emitter_(emitter),
      audioProcessMonitor_(std::move(dependencies.processes)),
      browserURLClassifier_(std::move(dependencies.tabQuery), std::move(dependencies.wallClock)),
      monotonicNanoseconds_(std::move(dependencies.monotonicNanoseconds)),
      queue_(dependencies.queue
                 ? std::move(dependencies.queue)
                 : std::make_shared<platform::concurrency::SerialTimerQueue>("quorvalen.meetingdetector.poll")) {}

MeetingDetectorService::~MeetingDetectorService() {
  // After this, no tick runs: the queue is serial and the timer is gone.
  queue_->sync([this] {
    polling_ = false;
    if (timer_) queue_->cancel(*timer_);
    timer_.reset();
  });
}

void MeetingDetectorService::start() {
  // Posted, so start() returns at once. A second start while polling does nothing, and the first
  // poll runs without waiting an interval.
  queue_->post([this] {
    if (polling_) return;
    polling_ = true;
    tick();
  });
}

void MeetingDetectorService::stop() {
  queue_->post([this] {
    if (!polling_) return;
    polling_ = false;
    if (timer_) queue_->cancel(*timer_);
    timer_.reset();
    resetState();
  });
}

void MeetingDetectorService::tick() {
  // Armed before the poll: a poll that runs long delays the next tick, and ticks never
  // pile up (one timer at a time).
  timer_ = queue_->after(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(pollIntervalSeconds)), [this] {
        timer_.reset();
        // The polling_ check ends the chain if polling was turned off before this timer ran.
        if (polling_) tick();
      });
  poll();
}

void MeetingDetectorService::poll() {
  // Timed from before the snapshot, so the duration includes the sound-server listing and any
  // browser queries.
  const std::uint64_t start = monotonicNanoseconds_();
  const auto snapshots = audioProcessMonitor_.snapshots();
  const auto candidates = candidatesFrom(snapshots);
  writeDiagnostics(snapshots, candidates);
  decide(candidates);
  finishPoll(start, static_cast<std::int64_t>(candidates.size()));
}

std::vector<MeetingProcessCandidate> MeetingDetectorService::candidatesFrom(
    const std::vector<AudioProcessSnapshot>& snapshots) {
  std::vector<MeetingProcessCandidate> candidates;
  for (const auto& snapshot : snapshots) {
    if (!snapshot.isRunningInput) continue;
    if (snapshot.pid && *snapshot.pid == processClassifier_.currentPID) continue;
    if (processClassifier_.isIgnored(snapshot.bundleID)) continue;
    // Native families are checked before browser families, so an identity in both counts as
    // native. A browser counts only when its tabs look like a meeting or cannot be read. Keys take
    // the form kind|owner|identity, so two clients of one owner stay distinct.
    if (auto family = MeetingProcessClassifier::matchingFamily(snapshot.bundleID, processClassifier_.nativeFamilies)) {
      candidates.push_back(
          {"native|" + family->owner + "|" + snapshot.bundleID, family->owner, MeetingProcessKind::native});
    } else if (auto browser =
                   MeetingProcessClassifier::matchingFamily(snapshot.bundleID, processClassifier_.browserFamilies)) {
      if (browserURLClassifier_.isMeetingBrowserActivity(browser->owner)) {
        candidates.push_back(
            {"browser|" + browser->owner + "|" + snapshot.bundleID, browser->owner, MeetingProcessKind::browser});
      }
    }
  }
  return candidates;
}

void MeetingDetectorService::writeDiagnostics(const std::vector<AudioProcessSnapshot>& snapshots,
                                              const std::vector<MeetingProcessCandidate>& candidates) {
  std::vector<std::string> inputs;
  for (const auto& snapshot : snapshots) {
    if (snapshot.isRunningInput) inputs.push_back(snapshot.name + "[" + snapshot.bundleID + "]");
  }
  std::vector<std::string> found;
  for (const auto& candidate : candidates) found.push_back(candidate.owner + "{" + candidate.key + "}");
  const std::string inputList = joinedSorted(std::move(inputs));
  const std::string candidateList = joinedSorted(std::move(found));
  // inMeeting and the current key are part of the signature, so entering or leaving a meeting
  // repeats both lines even when the lists are unchanged.
  const std::string signature = "input=" + inputList + "|candidates=" + candidateList +
                                "|inMeeting=" + (inMeeting_ ? "true" : "false") +
                                "|current=" + currentMeetingKey_.value_or("");
  if (lastDebugSignature_ == signature) return;
  lastDebugSignature_ = signature;
  debugLog("CoreAudio input processes: " + (inputList.empty() ? std::string("-") : inputList));
  debugLog("Meeting candidates: " + (candidateList.empty() ? std::string("-") : candidateList));
}

void MeetingDetectorService::decide(const std::vector<MeetingProcessCandidate>& candidates) {
  // While in a meeting only the current key matters; other candidates are ignored.
  if (inMeeting_) {
    const bool present = std::any_of(candidates.begin(), candidates.end(),
                                     [&](const auto& candidate) { return candidate.key == currentMeetingKey_; });
    if (present) {
      consecutiveMisses_ = 0;
      return;
    }
    // Entry progress is dropped on a miss, so after leaving, the next meeting must again collect
    // all its hits.
    candidateMeetingKey_.reset();
    consecutiveHits_ = 0;
    if (++consecutiveMisses_ >= requiredMissesToExit) {
      // The owner is copied before resetState() clears it, so meeting_ended names the meeting that
      // ended.
      const std::string owner = currentMeetingOwner_.value_or("");
      resetState();
      emitter_.meetingEnded(owner);
    }
    return;
  }
  if (candidates.empty()) {
    candidateMeetingKey_.reset();
    consecutiveHits_ = 0;
    return;
  }
  // Only the first candidate, in snapshot order, is tracked. Trace: poll 1 sees key K, so hits=1;
  // poll 2 sees K again, so hits=2. The meeting starts when hits reaches
  // requiredConsecutiveHitsToEnter, and a different key in between restarts the count at 1.
  const auto& first = candidates.front();
  consecutiveMisses_ = 0;
  if (candidateMeetingKey_ == first.key) {
    if (++consecutiveHits_ >= requiredConsecutiveHitsToEnter) {
      inMeeting_ = true;
      currentMeetingKey_ = first.key;
      currentMeetingOwner_ = first.owner;
      emitter_.meetingDetected(first.owner);
    }
  } else {
    candidateMeetingKey_ = first.key;
    consecutiveHits_ = 1;
  }
}

void MeetingDetectorService::finishPoll(std::uint64_t startNanoseconds, std::int64_t candidateCount) {
  const std::uint64_t now = monotonicNanoseconds_();
  // Difference of two steady readings; 1,250,000 ns gives 1.25 ms.
  const double milliseconds = static_cast<double>(now - startNanoseconds) / 1'000'000.0;
  if (milliseconds >= slowPollLogThresholdMilliseconds) {
    char line[64];
    std::snprintf(line, sizeof line, "Poll slow: %.1fms", milliseconds);
    debugLog(line);
  }
  // Zero stands for no heartbeat yet, so that poll always writes one. After that one heartbeat per
  // interval is written, carrying the latest poll's duration and state.
  if (lastHeartbeatNanoseconds_ != 0 && now - lastHeartbeatNanoseconds_ < heartbeatIntervalNanoseconds) return;
  lastHeartbeatNanoseconds_ = now;
  emitter_.heartbeat(milliseconds, inMeeting_, candidateCount);
}

void MeetingDetectorService::resetState() {
  inMeeting_ = false;
  currentMeetingKey_.reset();
  currentMeetingOwner_.reset();
  candidateMeetingKey_.reset();
  consecutiveHits_ = 0;
  consecutiveMisses_ = 0;
}

}  // namespace QuorvalenMeetingDetector
