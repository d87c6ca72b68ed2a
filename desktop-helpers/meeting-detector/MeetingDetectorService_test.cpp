/*
 * Drives MeetingDetectorService with scripted audio-input lists and checks the events it writes to
 * a file and the diagnostics it writes to standard error. Most tests call poll() directly through
 * ServiceFixture::pollWith, whose fake clock moves 2 s after each poll, so poll n runs at 1 +
 * 2(n-1) s. One test checks AudioProcessMonitor on its own, and the last runs the service on a
 * ManualTimerQueue to check start() and stop().
 */
#include "desktop-helpers/meeting-detector/MeetingDetectorService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/ManualTimerQueue.h"
#include "testing/OutputCapture.h"
#include "testing/TempDir.h"

namespace QuorvalenMeetingDetector {
namespace {

using platform::desktop::AudioInputProcess;

// A process list the test sets before each poll.
class ScriptedProcesses : public platform::desktop::AudioInputProcessSource {
 public:
  // Points at a list and a flag that the test owns, so changing them between polls changes what
  // the next call sees; a null flag means the server is always reachable.
  explicit ScriptedProcesses(std::vector<AudioInputProcess>* current, const bool* reachable = nullptr)
      : current_(current), reachable_(reachable) {}
  std::vector<AudioInputProcess> list() override { return *current_; }
  bool serverReachable() const override { return reachable_ == nullptr || *reachable_; }

 private:
  std::vector<AudioInputProcess>* current_;
  const bool* reachable_;
};

// objectID equals the pid, and the name "app<pid>" is what the diagnostics print, e.g. "app100";
// an empty applicationId leaves identification to the executable.
AudioInputProcess recording(std::int32_t pid, std::string applicationId, std::string executable = "") {
  AudioInputProcess process;
  process.objectID = static_cast<std::uint32_t>(pid);
  process.pid = pid;
  process.applicationId = std::move(applicationId);
  process.executable = std::move(executable);
  process.applicationName = "app" + std::to_string(pid);
  process.isRunningInput = true;
  return process;
}

// The service, its events in a file, and a monotonic clock that advances 2 s a poll.
struct ServiceFixture {
  // Members are built in declaration order: the directory exists before the file is opened, fd
  // before the emitter takes it, and processes and the clock before the service that reads them.
  voxl::testing::TempDir dir;
  std::vector<AudioInputProcess> processes;
  std::uint64_t nowNanoseconds = 1'000'000'000;
  int fd;
  JsonEmitter emitter;
  MeetingDetectorService service;

  // No queue is passed, so the service makes its own, but these tests never call start(); every
  // poll runs on the test thread.
  ServiceFixture()
      : fd(open((dir.path() / "events").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)),
        emitter(fd),
        service(emitter, {std::make_unique<ScriptedProcesses>(&processes), std::make_unique<UnavailableTabQuery>(),
                          [this] { return nowNanoseconds; }, std::chrono::system_clock::now}) {}
  ~ServiceFixture() { close(fd); }

  // Polls with `list` and returns the event types written by that poll.
  std::vector<std::string> pollWith(std::vector<AudioInputProcess> list) {
    processes = std::move(list);
    const auto before = events().size();
    service.poll();
    // Advancing after the poll means the first poll reads 1 s and the second 3 s.
    nowNanoseconds += 2'000'000'000;
    const auto all = events();
    std::vector<std::string> types;
    for (size_t i = before; i < all.size(); ++i) types.push_back(all[i]["type"]);
    return types;
  }

  std::vector<nlohmann::json> events() const {
    std::ifstream in(dir.path() / "events");
    std::vector<nlohmann::json> out;
    // One JSON object per line; the whole file is read again on every call.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::vector<nlohmann::json> eventsOfType(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (auto& event : events()) {
      if (event["type"] == type) out.push_back(event);
    }
    return out;
  }
};

using Types = std::vector<std::string>;

TEST(MeetingDetectorService, entersAfterTwoPollsAndEndsAfterThreeMisses) {
  voxl::testing::OutputCapture quiet(STDERR_FILENO);
  ServiceFixture f;
  // Polls run at 1, 3, …, 13 s. Poll 2 enters. Polls 3, 5 and 6 miss, but poll 4 sees Zoom, so
  // only poll 7 is the third miss in a row. Poll 6 at 11 s is 10 s after the 1 s heartbeat.
  const auto zoom = recording(100, "us.zoom.Zoom");
  EXPECT_EQ(f.pollWith({zoom}), Types({"heartbeat"}));  // first poll: pending candidate
  EXPECT_EQ(f.pollWith({zoom}), Types({"meeting_detected"}));
  EXPECT_TRUE(f.service.inMeeting());
  EXPECT_EQ(f.pollWith({}), Types{});
  EXPECT_EQ(f.pollWith({zoom}), Types{});  // one sighting resets the misses
  EXPECT_EQ(f.pollWith({}), Types{});
  EXPECT_EQ(f.pollWith({}), Types({"heartbeat"}));  // 10 s since the first heartbeat
  EXPECT_EQ(f.pollWith({}), Types({"meeting_ended"}));
  EXPECT_FALSE(f.service.inMeeting());
  const auto detected = f.eventsOfType("meeting_detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0]["owner"], "Zoom");
  EXPECT_EQ(f.eventsOfType("meeting_ended")[0]["owner"], "Zoom");
}

TEST(MeetingDetectorService, alternatingFirstCandidatesNeverEnter) {
  voxl::testing::OutputCapture quiet(STDERR_FILENO);
  ServiceFixture f;
  const auto zoom = recording(100, "us.zoom.Zoom");
  const auto slack = recording(200, "com.slack.Slack");
  // The leading candidate changes on every poll, so no candidate leads twice in a row.
  for (int i = 0; i < 4; ++i) {
    f.pollWith({zoom, slack});
    f.pollWith({slack, zoom});
  }
  EXPECT_FALSE(f.service.inMeeting());
  EXPECT_TRUE(f.eventsOfType("meeting_detected").empty());
}

TEST(MeetingDetectorService, meetingEndsWithTheOwnerItBeganWithWhateverElseRuns) {
  voxl::testing::OutputCapture quiet(STDERR_FILENO);
  ServiceFixture f;
  // No applicationId, so the executable "teams" maps to com.microsoft.teams and so to Microsoft
  // Teams.
  const auto teams = recording(100, "", "teams");
  const auto firefox = recording(300, "org.mozilla.firefox");
  f.pollWith({teams});
  f.pollWith({teams});
  ASSERT_EQ(f.service.currentMeetingOwner(), "Microsoft Teams");
  // None of these polls shows the Teams process, so the third ends the meeting with the owner
  // recorded at entry.
  for (int i = 0; i < 3; ++i) f.pollWith({firefox});
  EXPECT_EQ(f.eventsOfType("meeting_ended").at(0)["owner"], "Microsoft Teams");
}

TEST(MeetingDetectorService, neverCountsItselfIgnoredOrIdleProcesses) {
  voxl::testing::OutputCapture quiet(STDERR_FILENO);
  ServiceFixture f;
  // One exclusion each: the test's own pid, an executable mapped into com.quorvalen., and a Zoom
  // process not taking input.
  auto self = recording(getpid(), "us.zoom.Zoom");
  auto own = recording(400, "", "quorvalen-audio-helper");
  auto idle = recording(500, "us.zoom.Zoom");
  idle.isRunningInput = false;
  for (int i = 0; i < 3; ++i) f.pollWith({self, own, idle});
  EXPECT_FALSE(f.service.inMeeting());
  // The last event is the first poll's heartbeat, since polls 2 and 3 come less than 10 s later.
  EXPECT_EQ(f.events().back()["candidate_count"], 0);
}

TEST(MeetingDetectorService, heartbeatsCarryThePollState) {
  voxl::testing::OutputCapture quiet(STDERR_FILENO);
  ServiceFixture f;
  const auto zoom = recording(100, "us.zoom.Zoom");
  f.pollWith({zoom});
  for (int i = 0; i < 5; ++i) f.pollWith({zoom});
  const auto beats = f.eventsOfType("heartbeat");
  ASSERT_EQ(beats.size(), 2u);  // polls 1 and 6: 10 s apart at 2 s spacing
  EXPECT_EQ(beats[0]["in_meeting"], false);
  EXPECT_EQ(beats[1]["in_meeting"], true);
  EXPECT_EQ(beats[1]["candidate_count"], 1);
  EXPECT_TRUE(beats[1]["poll_duration_ms"].is_number_float());
  EXPECT_TRUE(beats[1]["at"].get<std::string>().ends_with("Z"));
}

TEST(MeetingDetectorService, writesDiagnosticsOnlyWhenThePictureChanges) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  ServiceFixture f;
  const auto zoom = recording(100, "us.zoom.Zoom");
  // Polls 1 and 2 see the same empty picture, so only poll 1 writes; poll 3 adds Zoom and writes
  // both lines again.
  f.pollWith({});
  f.pollWith({});
  f.pollWith({zoom});
  const std::string text = capture.text();
  EXPECT_EQ(text,
            "[meeting-detector-helper] CoreAudio input processes: -\n"
            "[meeting-detector-helper] Meeting candidates: -\n"
            "[meeting-detector-helper] CoreAudio input processes: app100[us.zoom.Zoom]\n"
            "[meeting-detector-helper] Meeting candidates: Zoom{native|Zoom|us.zoom.Zoom}\n");
}

TEST(MeetingDetectorService, saysOnceWhenTheSoundServerIsLostAndOnceWhenItIsBack) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  std::vector<AudioInputProcess> none;
  bool reachable = false;
  // The monitor starts out treating the server as reachable, so only the first unreachable call
  // and the first reachable call after it write a line.
  AudioProcessMonitor monitor(std::make_unique<ScriptedProcesses>(&none, &reachable));
  monitor.snapshots();
  monitor.snapshots();
  reachable = true;
  monitor.snapshots();
  monitor.snapshots();
  EXPECT_EQ(capture.text(),
            "[meeting-detector-helper] Sound server cannot be reached; no audio input is seen until it can\n"
            "[meeting-detector-helper] Sound server reachable again\n");
}

TEST(MeetingDetectorService, stopDuringAMeetingWritesNoEvent) {
  voxl::testing::OutputCapture quiet(STDERR_FILENO);
  voxl::testing::TempDir dir;
  std::vector<AudioInputProcess> processes{recording(100, "us.zoom.Zoom")};
  const int fd = open((dir.path() / "events").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  {
    JsonEmitter emitter(fd);
    // Timers run only inside advance(), so the test decides when polls happen.
    auto queue = std::make_shared<voxl::testing::ManualTimerQueue>(std::chrono::system_clock::now());
    // This clock moves 2 s on every read, not on every poll.
    std::uint64_t now = 1;
    MeetingDetectorService service(
        emitter, {std::make_unique<ScriptedProcesses>(&processes), std::make_unique<UnavailableTabQuery>(),
                  [&now] { return now += 2'000'000'000; }, std::chrono::system_clock::now, queue});
    service.start();
    queue->advance(std::chrono::seconds(2));  // two polls: at once and 2 s later
    EXPECT_TRUE(service.inMeeting());
    service.stop();
    // stop() returns at once; letting the queue run what is due leaves the state cleared and no
    // timer armed.
    queue->advance(std::chrono::seconds(0));
    EXPECT_FALSE(service.inMeeting());
    EXPECT_EQ(queue->timerCount(), 0u);  // no further poll
  }
  close(fd);
  std::ifstream in(dir.path() / "events");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("meeting_detected"), std::string::npos);
  // stop() forgets the meeting without writing an event.
  EXPECT_EQ(all.find("meeting_ended"), std::string::npos);
}

}  // namespace
}  // namespace QuorvalenMeetingDetector
