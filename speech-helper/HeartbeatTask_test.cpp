/*
 * Tests the heartbeat task. A manual timer queue drives its beats, standard output is captured and
 * split into JSON lines, and a table checks which commands start a task at all.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "speech-helper/SpeechHelper.h"
#include "testing/ManualTimerQueue.h"
#include "testing/OutputCapture.h"

namespace QuorvalenSpeechHelper {
namespace {

using namespace std::chrono_literals;

// Each captured line must be one JSON document: nlohmann::json::parse throws on any other line,
// which fails the test.
std::vector<nlohmann::json> linesOf(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(HeartbeatTask, beatsAtOnceAndEveryIntervalAndNeverAfterStop) {
  voxl::testing::OutputCapture capture(STDOUT_FILENO);
  SpeechEnvelopeWriter writer;
  voxl::testing::ManualTimerQueue queue(std::chrono::system_clock::now());
  HeartbeatTask task(writer, queue);
  // One beat at construction plus one per elapsed interval gives three lines. The expected
  // elapsed_seconds of 0, 5 and 10 hold only while the interval is five seconds.
  queue.advance(HeartbeatTask::kInterval * 2 + 1s);
  task.stop();
  const std::string written = capture.text();
  queue.advance(1min);
  EXPECT_EQ(capture.text(), written);  // nothing after the stop
  // Stopping must also take the pending timer out of the queue.
  EXPECT_TRUE(queue.timerDelays().empty());
  const auto lines = linesOf(written);
  ASSERT_EQ(lines.size(), 3u) << written;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["event"], "heartbeat");
    EXPECT_EQ(lines[i]["message"], "Preparing speech model");
    EXPECT_EQ(lines[i]["elapsed_seconds"], 5.0 * static_cast<double>(i));
  }
}

TEST(HeartbeatTask, startsOnlyForTheLongCommands) {
  voxl::testing::OutputCapture capture(STDOUT_FILENO);
  SpeechEnvelopeWriter writer;
  const struct {
    std::optional<std::string> command;
    bool beats;
  } cases[] = {{std::nullopt, true},        {"transcribe", true},        {"warmup", true},
               {"diarize", true},           {"vad_segment", true},       {"vad_stream_open", false},
               {"vad_stream_chunk", false}, {"vad_stream_close", false}, {"Transcribe", false},
               {"anything", false}};
  for (const auto& c : cases) {
    auto task = startHeartbeatTask(SpeechRequest{.command = c.command}, writer);
    EXPECT_EQ(task != nullptr, c.beats) << c.command.value_or("(absent)");
  }
  EXPECT_EQ(linesOf(capture.text()).size(), 5u);  // each started task's first line
}

}  // namespace
}  // namespace QuorvalenSpeechHelper
