// The built program transcribing on the small Parakeet-shaped models.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "testing/WavFile.h"

namespace QuorvalenSpeechHelper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voxl::testing::ChildProcess;
using voxl::testing::TempDir;

// Path of the built helper program; every test here runs it as a separate child process rather
// than calling it in-process.
const std::string kTranscribeProgram = voxl::testing::programPath("quorvalen-speech-helper");

// Builds the request by plain string concatenation. `extra` lands after the closing quote of
// model_directory and before the final brace, so it must begin with a comma, e.g.
// `,"language":"EN"`.
std::string transcribeRequest(const fs::path& audio, const fs::path& models, const std::string& extra = "") {
  return R"({"command":"transcribe","audio_path":")" + audio.string() + R"(","model_directory":")" + models.string() +
         "\"" + extra + "}";
}

// Sends all input at once and then collects every stdout line, heartbeats included, until none
// arrives within 60 s. It also expects the child to exit with status 0 within 30 s.
std::vector<std::string> serveLines(const std::string& input) {
  ChildProcess child({kTranscribeProgram, "serve"});
  child.write(input);
  // Closing stdin gives the serve loop its end of input, which is what lets the child exit before
  // wait(30s) runs out.
  child.closeInput();
  std::vector<std::string> lines;
  while (auto line = child.readLine(60s)) lines.push_back(*line);
  EXPECT_EQ(child.wait(30s), 0);
  return lines;
}

class SpeechHelperTranscribe : public ::testing::Test {
 protected:
  // Each test gets a fresh v3 repository with the vocabulary written as a JSON object, plus a WAV
  // whose two tone bursts the small model reads as two tokens.
  void SetUp() override {
    models_ = voxl::testing::writeParakeetRepository(
        dir_.path(), {.version = voxl::testing::ParakeetVersion::v3, .vocabularyAsObject = true});
    // Two bursts: token 12 over frames 3-4, token 14 over frames 8-9 (20 frames, 1.6 s).
    voxl::testing::writePcm16Wav(
        dir_.path() / "bursts.wav",
        voxl::testing::parakeetToneBursts(
            {{.frame = 3, .frames = 2, .token = 12}, {.frame = 8, .frames = 2, .token = 14}}, 20));
  }

  TempDir dir_;
  fs::path models_;
};

TEST_F(SpeechHelperTranscribe, bothModesGiveTheSameWordsAndTranscribeModeAddsNoLineFeed) {
  const std::string request = transcribeRequest(dir_.path() / "bursts.wav", models_, R"(,"language":"EN")");
  const auto lines = serveLines(request + "\n");
  // One line comes before the reply: the heartbeat sent as soon as the request starts. That puts
  // the reply at lines[1].
  ASSERT_EQ(lines.size(), 2u);
  const auto reply = nlohmann::json::parse(lines[1]);
  ASSERT_EQ(reply.at("ok"), true) << lines[1];
  const auto& result = reply.at("result");
  EXPECT_EQ(result.at("text"), "bc be");
  EXPECT_EQ(result.at("language"), "EN");  // repeated as given, though it is no hint
  ASSERT_EQ(result.at("word_timings").size(), 2u);
  EXPECT_EQ(result["word_timings"][0]["word"], "bc");
  EXPECT_EQ(result["word_timings"][1]["word"], "be");
  // 1.6 s over 20 frames is 0.08 s per frame, so frame 3 starts at 3 × 0.08 = 0.24 s and frame 8
  // at 0.64 s.
  EXPECT_NEAR(result["word_timings"][0]["start"].get<double>(), 0.24, 1e-9);  // frame 3
  EXPECT_NEAR(result["word_timings"][1]["start"].get<double>(), 0.64, 1e-9);  // frame 8
  EXPECT_NEAR(result["word_timings"][0]["confidence"].get<double>(), 0.8, 1e-6);
  // Both words fall into one segment, and the segment's bounds are taken straight from the first
  // word's start and the last word's end.
  ASSERT_EQ(result.at("segments").size(), 1u);
  EXPECT_EQ(result["segments"][0]["start"], result["word_timings"][0]["start"]);
  EXPECT_EQ(result["segments"][0]["end"], result["word_timings"][1]["end"]);
  // The request asks for no CTC terms, so neither key may appear, not even as an empty list.
  EXPECT_FALSE(result.contains("ctc_detected_terms"));
  EXPECT_FALSE(result.contains("ctc_applied_terms"));

  // Transcribe mode: the bare result, byte for byte as in the envelope, without a line feed.
  std::ofstream(dir_.path() / "request.json") << request;
  const std::string command = kTranscribeProgram + " transcribe < " + (dir_.path() / "request.json").string() + " > " +
                              (dir_.path() / "out.json").string();
  // The shell does the redirection, and system returns its exit status, which must be 0.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir_.path() / "out.json", std::ios::binary);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(nlohmann::json::parse(output), result);
  // This byte comparison proves that the envelope embeds exactly the same serialization as
  // transcribe mode, with the same key order and spacing, and that transcribe mode writes no line
  // feed after it.
  EXPECT_EQ(lines[1], R"({"ok":true,"result":)" + output + "}");
}

TEST_F(SpeechHelperTranscribe, missingAudioAndSilenceAreAnsweredAndTheLoopGoesOn) {
  voxl::testing::writePcm16Wav(dir_.path() / "silence.wav", std::vector<float>(16000, 0.0f));
  const auto lines = serveLines(transcribeRequest(dir_.path() / "missing.wav", models_) + "\n" +
                                transcribeRequest(dir_.path() / "silence.wav", models_) + "\n");
  // Two requests give four lines, a heartbeat and a reply for each. So the missing file fails
  // without ending the loop, and the silence reply is lines[3].
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(lines[1]).at("ok"), false);
  const auto silence = nlohmann::json::parse(lines[3]);
  ASSERT_EQ(silence.at("ok"), true) << lines[3];
  EXPECT_EQ(silence["result"]["text"], "");
  EXPECT_EQ(silence["result"]["word_timings"], nlohmann::json::array());
  // Silence yields no words but still one segment. It covers the whole file: 16000 samples at 16
  // kHz run from 0 to 1.0 s.
  EXPECT_EQ(silence["result"]["segments"][0]["start"], 0.0);
  EXPECT_NEAR(silence["result"]["segments"][0]["end"].get<double>(), 1.0, 1e-9);
}

// Audio no user should be able to hang or swell the helper with: each gets its error at
// once, and the next request is served.
TEST_F(SpeechHelperTranscribe, hostileAudioPathsAreRefusedAndTheLoopGoesOn) {
  // Opening a FIFO for reading would block until a writer appears. The helper has to refuse it as
  // "not a regular file" before it ever opens it.
  const fs::path fifo = dir_.path() / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The third argument sets the sample rate to 1 Hz, which the helper must refuse.
  voxl::testing::writePcm16Wav(dir_.path() / "one-hertz.wav", std::vector<float>(48, 0.5f), 1);
  const std::string nulPath = R"({"command":"transcribe","audio_path":")" + (dir_.path() / "bursts.wav").string() +
                              R"(\u0000.x","model_directory":")" + models_.string() + "\"}";
  const auto lines =
      serveLines(transcribeRequest(fifo, models_) + "\n" + transcribeRequest(dir_.path() / "one-hertz.wav", models_) +
                 "\n" + nulPath + "\n" + transcribeRequest(dir_.path() / "bursts.wav", models_) + "\n");
  // The number of heartbeats can vary from run to run, so the test keeps only the lines without an
  // "event" key, one reply per request.
  std::vector<nlohmann::json> replies;  // the lines that are no heartbeat
  for (const std::string& line : lines) {
    if (!nlohmann::json::parse(line).contains("event")) replies.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(replies.size(), 4u) << ::testing::PrintToString(lines);
  // The expected texts follow request order: FIFO, 1 Hz file, NUL path.
  const char* expected[] = {"it is not a regular file", "Unsupported sample rate 1 Hz",
                            "\"audio_path\" must not contain a NUL character"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(replies[i].at("ok"), false) << replies[i];
    EXPECT_NE(replies[i].value("error", "").find(expected[i]), std::string::npos) << replies[i];
  }
  // After three refusals, the fourth, ordinary request is still transcribed.
  EXPECT_EQ(replies[3].at("result").at("text"), "bc be");
}

// Forty minutes of audio keep the small models busy for seconds: a heartbeat at once and
// one every 5 s, all before the reply.
TEST_F(SpeechHelperTranscribe, heartbeatsEveryFiveSecondsWhileALongFileIsTranscribed) {
  // 16000 × 60 × 40 = 38,400,000 samples, which is 40 minutes at 16 kHz.
  std::vector<float> audio(16000 * 60 * 40);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    // A quiet tone that repeats every 16000 samples, its amplitude swept by a slow sine so that it
    // stays between 0 and 0.1.
    audio[i] =
        0.05f * std::sin(0.12f * static_cast<float>(i % 16000)) * (1.0f + std::sin(static_cast<float>(i) / 5000.0f));
  }
  voxl::testing::writePcm16Wav(dir_.path() / "long.wav", audio);
  // Frees the roughly 154 MB of samples (38.4 M floats × 4 bytes) before the child starts working.
  audio = {};

  ChildProcess child({kTranscribeProgram, "serve"});
  child.write(R"({"command":"warmup","model_directory":")" + models_.string() + "\"}\n");
  // The warmup must produce exactly 11 lines. They are read before the clock starts, so model
  // loading adds no beats to the measurement.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(child.readLine(60s));  // heartbeat, progress, reply
  const auto start = std::chrono::steady_clock::now();
  child.write(transcribeRequest(dir_.path() / "long.wav", models_) + "\n");
  std::vector<double> beats;
  std::optional<nlohmann::json> reply;
  // The 120 s timeout per line is far above the 5 s heartbeat period, so only a stalled child ends
  // this loop early.
  while (auto line = child.readLine(120s)) {
    auto envelope = nlohmann::json::parse(*line);
    if (envelope.value("event", "") == "heartbeat") {
      beats.push_back(envelope.at("elapsed_seconds"));
      continue;
    }
    reply = std::move(envelope);
    break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("ok"), true);
  ASSERT_FALSE(beats.empty());
  // The first heartbeat is sent immediately, with elapsed_seconds exactly 0.
  EXPECT_EQ(beats[0], 0.0);
  // Beat i must come at 5·i s within 0.5 s; beat 3, for example, falls between 14.5 and 15.5 s.
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_NEAR(beats[i], 5.0 * static_cast<double>(i), 0.5) << i;
  // As many beats as whole 5 s periods fit in the request's time (one either way at the edges).
  EXPECT_NEAR(static_cast<double>(beats.size()), 1.0 + std::floor(seconds / 5.0), 1.0) << seconds;
  std::cout << beats.size() << " heartbeats in " << seconds << " s\n";
  child.closeInput();
  // Once input is closed, no stray heartbeat may follow the reply.
  EXPECT_EQ(child.readLine(10s), std::nullopt);  // nothing after the reply
  EXPECT_EQ(child.wait(10s), 0);
}

}  // namespace
}  // namespace QuorvalenSpeechHelper
