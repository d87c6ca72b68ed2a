// The built program, driven through its standard input and output.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace QuorvalenSpeechHelper {
namespace {

using namespace std::chrono_literals;
using voxl::testing::ChildProcess;
using voxl::testing::TempDir;

// Path of the built helper, run as a child process in each test.
const std::string kHelperProgram = voxl::testing::programPath("quorvalen-speech-helper");
// The exact standard error output for a usage error: the program prefix, the usage text and a line
// feed.
const std::string kUsageLine = "quorvalen-speech-helper: Usage: quorvalen-speech-helper transcribe|serve\n";
// The first heartbeat's exact line. elapsed_seconds is 0.0 because this line is written as the
// task starts.
const std::string kHeartbeat =
    R"({"ok":true,"event":"heartbeat","elapsed_seconds":0.0,"message":"Preparing speech model"})";

// Every line the child writes until its output ends.
std::vector<std::string> allLines(ChildProcess& child) {
  std::vector<std::string> lines;
  while (auto line = child.readLine(30s)) lines.push_back(*line);
  return lines;
}

// Sends all of input, closes it and returns every output line. exitCode gets -1 when the child
// does not exit within 30 s.
std::vector<std::string> serve(const std::string& input, int* exitCode = nullptr) {
  ChildProcess child({kHelperProgram, "serve"});
  child.write(input);
  child.closeInput();
  auto lines = allLines(child);
  const auto code = child.wait(30s);
  if (exitCode != nullptr) *exitCode = code.value_or(-1);
  return lines;
}

// An error envelope has exactly the two keys ok and error; the error text is returned.
std::string errorOf(const std::string& line) {
  const auto envelope = nlohmann::json::parse(line);
  EXPECT_EQ(envelope.size(), 2u) << line;
  EXPECT_EQ(envelope.at("ok"), false) << line;
  return envelope.at("error");
}

TEST(SpeechHelperProgram, usageErrorsExitWithOne) {
  // No mode, a mode in the wrong case, and a mode given only as the second argument all count as
  // usage errors.
  const std::vector<std::vector<std::string>> commandLines = {{}, {"Serve"}, {"TRANSCRIBE"}, {"listen", "serve"}};
  for (const auto& arguments : commandLines) {
    std::vector<std::string> argv{kHelperProgram};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child(argv);
    child.closeInput();
    // A usage error writes nothing to standard output.
    EXPECT_EQ(child.readLine(10s), std::nullopt);
    EXPECT_EQ(child.wait(10s), 1);
    EXPECT_EQ(child.standardError(), kUsageLine);
  }
}

TEST(SpeechHelperProgram, serveAnswersEveryBadLineAndGoesOn) {
  // 5 MiB of junk is under the limit, so it is read whole and then fails to parse.
  const std::string hugeJunk(5 << 20, 'x');
  // 10 bytes over 64 MiB, which is 67108864 bytes, so the line is refused before decoding.
  const std::string overLimit((64 << 20) + 10, '{');
  const struct {
    std::string line;
    std::string errorPart;
  } cases[] = {
      {"", "parse error"},
      {"   ", "parse error"},
      {"nope", "parse error"},
      {"{\"command\":\"warmup\"", "parse error"},
      {"[1,2]", "expected a JSON object"},
      {"{\"audio_path\":5}", "\"audio_path\" must be a string"},
      {"{\"command\":\"vad_stream_chunk\",\"vad_audio\":[1,\"2\"]}", "\"vad_audio[1]\" must be a number"},
      {"{\"command\":\"transcribe\",\"audio_path\":\"\xff\xfe\"}", "parse error"},
      {"\xc3\x28", "parse error"},
      {hugeJunk, "parse error"},
      {overLimit, "Request line is longer than 67108864 bytes"},
  };
  // Every bad line gets one reply. The final line then shows serve mode still working: it ends in
  // \r\n and still decodes, and closing a stream that was never opened answers ok.
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  input += "{\"command\":\"vad_stream_close\",\"vad_stream_id\":\"x\"}\r\n";
  int exitCode = -1;
  const auto lines = serve(input, &exitCode);
  EXPECT_EQ(exitCode, 0);
  // None of these lines reaches a command that gets a heartbeat, so replies and lines match one to
  // one.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(errorOf(lines[i]).find(cases[i].errorPart), std::string::npos) << i << ": " << lines[i];
  }
  EXPECT_EQ(lines.back(), R"({"ok":true})");
}

TEST(SpeechHelperProgram, serveRoutesCommandsAndBeatsOnlyForLongOnes) {
  TempDir dir;
  // Nine requests. "{}" and "bogus" both run as transcribe, yet only the first gets a heartbeat.
  // vad_stream_close fails without an id, vad_stream_open fails on the empty folder, and the chunk
  // names a stream never opened. vad_segment and warmup fail on a null model_directory after their
  // heartbeats. The last line, which has no line feed, is still answered.
  const std::string input =
      "{}\n"
      "{\"command\":\"bogus\"}\n"
      "{\"command\":\"diarize\"}\n"
      "{\"command\":\"vad_stream_close\"}\n"
      "{\"command\":\"vad_stream_open\",\"vad_stream_id\":\"s0\",\"model_directory\":\"" +
      dir.path().string() +
      "\"}\n"
      "{\"command\":\"vad_stream_chunk\",\"vad_stream_id\":\"s1\",\"vad_audio\":[0.5]}\n"
      "{\"command\":\"vad_segment\",\"audio_path\":\"a.wav\",\"model_directory\":null}\n"
      "{\"command\":\"warmup\",\"model_directory\":null}\n"
      "{\"command\":\"vad_stream_close\",\"vad_stream_id\":\"never\"}";  // the last line has no line feed
  int exitCode = -1;
  const auto lines = serve(input, &exitCode);
  EXPECT_EQ(exitCode, 0);
  // Only the first beat of each heartbeat appears, so each one shows 0.0.
  const std::vector<std::string> expected{
      kHeartbeat,
      R"({"ok":false,"error":"transcribe requires audio_path"})",
      R"({"ok":false,"error":"transcribe requires audio_path"})",
      kHeartbeat,
      R"({"ok":false,"error":"diarize requires audio_path"})",
      R"({"ok":false,"error":"vad_stream_close requires vad_stream_id"})",
      R"({"ok":false,"error":"Verified Silero VAD model is incomplete"})",
      R"({"ok":false,"error":"vad stream s1 is not open"})",
      kHeartbeat,
      R"({"ok":false,"error":"Speech request requires model_directory"})",
      kHeartbeat,
      R"({"ok":false,"error":"ASR request requires model_directory"})",
      R"({"ok":true})",
  };
  EXPECT_EQ(lines, expected);
}

TEST(SpeechHelperProgram, warmUpReportsProgressOnceAndThenAnswersFromTheCache) {
  TempDir dir;
  // A tiny ONNX model in text form, written under each of the four names that follow.
  const auto tiny = R"(
    <ir_version: 8, opset_import: ["" : 17]>
    tiny (float[1, 4] x) => (float[1, 4] y) { y = Relu(x) }
  )";
  for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"}) {
    voxl::testing::writeModelFolder(dir.path(), name, tiny);
  }
  // A vocabulary file with a single entry completes the folder.
  std::ofstream(dir.path() / "parakeet_vocab.json") << R"({"0":"<unk>"})";
  const std::string warmup = R"({"command":"warmup","model_directory":")" + dir.path().string() + "\"}\n";
  // The same warm-up request twice on one serve process.
  const auto lines = serve(warmup + warmup);

  std::vector<std::string> expected{
      kHeartbeat, R"({"ok":true,"event":"progress","progress":0.5,"message":"Checking speech model files"})"};
  // Progress climbs from 0.5 to 1.0 in steps of 0.125, and 0.625, 0.75 and 0.875 are each reported
  // twice.
  for (const char* value : {"0.5", "0.625", "0.625", "0.75", "0.75", "0.875", "0.875", "1.0"}) {
    expected.push_back(std::string(R"({"ok":true,"event":"progress","progress":)") + value +
                       R"(,"message":"Optimizing speech model"})");
  }
  // The second warm-up gives only its heartbeat and ok, with no progress lines.
  expected.insert(expected.end(), {R"({"ok":true})", kHeartbeat, R"({"ok":true})"});
  EXPECT_EQ(lines, expected);
}

TEST(SpeechHelperProgram, endOfInputWhileIdleExitsWithZeroAndNoOutput) {
  int exitCode = -1;
  // With no request there is no heartbeat and no reply.
  EXPECT_TRUE(serve("", &exitCode).empty());
  EXPECT_EQ(exitCode, 0);
}

TEST(SpeechHelperProgram, transcribeModeFailuresGoToStandardErrorWithExitOne) {
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"{\"command\":\"diarize\"}", "quorvalen-speech-helper: transcribe requires audio_path\n"},
      {"{\"audio_path\":\"a.wav\"}", "quorvalen-speech-helper: ASR request requires model_directory\n"},
      {"{\"audio_path\":true}", "quorvalen-speech-helper: Invalid speech request: \"audio_path\" must be a string\n"},
  };
  // In transcribe mode the command field is not dispatched: a diarize request fails as transcribe
  // does, and the extra argument "ignored" is accepted.
  for (const auto& c : cases) {
    ChildProcess child({kHelperProgram, "transcribe", "ignored"});
    child.write(c.input);
    child.closeInput();
    // Failures write nothing to standard output, only the prefixed line on standard error.
    EXPECT_EQ(child.readLine(10s), std::nullopt);
    EXPECT_EQ(child.wait(10s), 1);
    EXPECT_EQ(child.standardError(), c.error);
  }
  ChildProcess child({kHelperProgram, "transcribe"});
  child.write("not json");
  child.closeInput();
  EXPECT_EQ(child.wait(10s), 1);
  // rfind from position 0 checks a prefix: the JSON library's parse error message follows the
  // program prefix.
  EXPECT_EQ(child.standardError().rfind("quorvalen-speech-helper: [json.exception.parse_error", 0), 0u);
}

}  // namespace
}  // namespace QuorvalenSpeechHelper
