// The built program against a private sound server: a recording client that carries
// a meeting application's identity is reported after two polls and, once it stops,
// ended after three.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/PulseAudioServer.h"
#include "testing/TestPaths.h"

namespace {

using namespace std::chrono_literals;
using voxl::testing::ChildProcess;

std::string program() { return voxl::testing::programPath("quorvalen-meeting-detector-helper"); }

// The next event of `type`, skipping others; empty object on time-out.
nlohmann::json nextEvent(ChildProcess& child, const std::string& type, std::chrono::milliseconds timeout) {
  // One deadline covers the whole search. Each read waits only for the time left, so skipped
  // events cannot stretch the time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = child.readLine(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    // A read that returns nothing ends the search; the empty object then makes value("owner", "")
    // give "".
    if (!line) break;
    auto event = nlohmann::json::parse(*line);
    if (event["type"] == type) return event;
  }
  return nlohmann::json::object();
}

TEST(MeetingDetectorProgram, reportsARecordingMeetingApplication) {
  voxl::testing::PulseAudioServer server({});
  ASSERT_TRUE(server.running()) << server.log();
  ChildProcess detector({program()});
  const auto ready = detector.readLine(5s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, R"({"type":"ready"})");

  // Records to /dev/null while carrying the application id and name that the detector classifies
  // by.
  auto recorder = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/parecord", "--raw", "--property=application.id=us.zoom.Zoom",
                               "--property=application.name=Zoom", "/dev/null"});
  const auto detected = nextEvent(detector, "meeting_detected", 10s);
  EXPECT_EQ(detected.value("owner", ""), "Zoom");

  recorder.reset();  // kills the recording client
  const auto ended = nextEvent(detector, "meeting_ended", 12s);
  EXPECT_EQ(ended.value("owner", ""), "Zoom");
  // The candidate key joins kind, owner and the application id taken from the recording client.
  EXPECT_NE(detector.standardError().find("Meeting candidates: Zoom{native|Zoom|us.zoom.Zoom}"), std::string::npos);
  // The server stays reachable throughout, so no reachability line is expected.
  EXPECT_EQ(detector.standardError().find("Sound server"), std::string::npos);

  detector.signal(SIGTERM);
  EXPECT_EQ(detector.wait(5s), 0);
}

TEST(MeetingDetectorProgram, exitsZeroOnSigintWithoutASoundServer) {
  // Points the sound server at a socket that does not exist, so no audio input can be listed.
  ChildProcess detector({program()}, {"PULSE_SERVER=unix:/nonexistent/socket"});
  ASSERT_TRUE(detector.readLine(5s).has_value());
  // The line after ready is expected to be the first poll's heartbeat, which counts no candidates.
  const auto heartbeat = nlohmann::json::parse(detector.readLine(5s).value_or("{}"));
  EXPECT_EQ(heartbeat.value("type", ""), "heartbeat");
  EXPECT_EQ(heartbeat.value("candidate_count", -1), 0);
  detector.signal(SIGINT);
  EXPECT_EQ(detector.wait(5s), 0);
  const std::string errors = detector.standardError();
  const std::string line =
      "[meeting-detector-helper] Sound server cannot be reached; no audio input is seen until it can\n";
  const auto first = errors.find(line);
  EXPECT_NE(first, std::string::npos) << errors;
  // The reachability line is written on a change, not on every poll, so a search starting just
  // past the first match must fail.
  EXPECT_EQ(errors.find(line, first + 1), std::string::npos) << "written once, not every poll";
}

}  // namespace
