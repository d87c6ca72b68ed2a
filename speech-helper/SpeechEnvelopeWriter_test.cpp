/*
 * Checks the writer through its static encoder, through pipes and through captured standard
 * output. It pins the exact line each kind of envelope encodes to. It checks that an envelope
 * holding a non-finite number is refused without writing anything, while the next envelope still
 * goes out. It checks that writeReply answers such a reply with an error envelope, and that lines
 * from concurrent threads each arrive whole.
 */
#include "speech-helper/SpeechEnvelopeWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "speech-helper/SpeechHelper.h"
#include "testing/OutputCapture.h"

namespace QuorvalenSpeechHelper {
namespace {

// Each case pairs an envelope with its exact line. Keys come out in declaration order and unset
// optional fields are left out. A result always carries language, segments and word_timings, even
// when they are empty. The ctc term lists appear only when set, and a set but empty list comes out
// as []. The slash comes out escaped, and the byte in the second failure comes out as the three
// bytes shown rather than the envelope being refused.
TEST(SpeechEnvelopeWriter, encodesEachEnvelopeWithItsKeysInOrderAndNoAbsentOnes) {
  const struct {
    SpeechEnvelope envelope;
    const char* line;
  } cases[] = {
      {SpeechEnvelope{.ok = true}, R"({"ok":true})"},
      {SpeechEnvelope::failure("vad stream a/b is not open"), R"({"ok":false,"error":"vad stream a\/b is not open"})"},
      {SpeechEnvelope::failure("bad \xff byte"), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}"},
      {SpeechEnvelope::heartbeat(0),
       R"({"ok":true,"event":"heartbeat","elapsed_seconds":0.0,"message":"Preparing speech model"})"},
      {SpeechEnvelope{.ok = true, .event = "progress", .progress = 0.625, .message = "Optimizing speech model"},
       R"({"ok":true,"event":"progress","progress":0.625,"message":"Optimizing speech model"})"},
      {SpeechEnvelope{.ok = true,
                      .result = SpeechResponse{.text = "hi", .segments = {{0.0, 1.5, "hi", 0.8f}}, .wordTimings = {}}},
       R"({"ok":true,"result":{"text":"hi","language":"","segments":[{"start":0.0,"end":1.5,"text":"hi","confidence":0.8}],"word_timings":[]}})"},
      {SpeechEnvelope{.ok = true,
                      .result = SpeechResponse{.text = "a",
                                               .language = "en",
                                               .wordTimings = {{"a", 0.5, 0.75, 0.25f}},
                                               .ctcDetectedTerms = std::vector<std::string>{"A"},
                                               .ctcAppliedTerms = std::vector<std::string>{}}},
       R"({"ok":true,"result":{"text":"a","language":"en","segments":[],"word_timings":[{"word":"a","start":0.5,"end":0.75,"confidence":0.25}],"ctc_detected_terms":["A"],"ctc_applied_terms":[]}})"},
      {SpeechEnvelope{.ok = true, .diarization = DiarizationResponse{{{0.25, 1.5, 2}}}},
       R"({"ok":true,"diarization":{"segments":[{"start":0.25,"end":1.5,"speaker_index":2}]}})"},
      {SpeechEnvelope{.ok = true, .vad = VadResponse{.probability = 0.1f}}, R"({"ok":true,"vad":{"probability":0.1}})"},
      {SpeechEnvelope{.ok = true, .vad = VadResponse{.segments = std::vector<VadSegmentDTO>{}}},
       R"({"ok":true,"vad":{"segments":[]}})"},
      {SpeechEnvelope{.ok = true,
                      .vad = VadResponse{.probability = 0.75f, .event = VadEventDTO{"speech_start", 1.024}}},
       R"({"ok":true,"vad":{"probability":0.75,"event":{"kind":"speech_start","time":1.024}}})"},
  };
  // encode is static, so no file descriptor takes part in these comparisons.
  for (const auto& c : cases) EXPECT_EQ(SpeechEnvelopeWriter::encode(c.envelope), c.line);
}

TEST(SpeechEnvelopeWriter, refusesANonFiniteNumberAndWritesTheNextEnvelope) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SpeechEnvelopeWriter writer(fds[1]);
  // A single NaN confidence inside one segment is enough to make the whole envelope unencodable.
  SpeechEnvelope nan{.ok = true, .result = SpeechResponse{.text = "x", .segments = {{0.0, 1.0, "x", std::nanf("")}}}};
  EXPECT_FALSE(writer.write(nan));
  // An infinite progress value is refused the same way as a NaN.
  EXPECT_FALSE(writer.write(SpeechEnvelope{.ok = true, .progress = INFINITY}));
  EXPECT_TRUE(writer.write(SpeechEnvelope{.ok = true}));
  close(fds[1]);
  char buffer[64] = {};
  // Only the last envelope reached the pipe: 11 bytes of JSON plus the line feed make 12.
  EXPECT_EQ(read(fds[0], buffer, sizeof(buffer)), 12);
  EXPECT_STREQ(buffer, "{\"ok\":true}\n");
  close(fds[0]);
}

TEST(SpeechEnvelopeWriter, aReplyWithANonFiniteNumberIsAnsweredWithAnError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    SpeechEnvelopeWriter writer(fds[1]);
    voxl::testing::OutputCapture errors(STDERR_FILENO);
    // The NaN probability makes the first write fail, so writeReply writes the error envelope in
    // its place; the second reply then follows unchanged.
    writeReply(writer, SpeechEnvelope{.ok = true, .vad = VadResponse{.probability = std::nanf("")}});
    writeReply(writer, SpeechEnvelope{.ok = true});
    close(fds[1]);
  }
  char buffer[256] = {};
  // One byte is held back so the buffer stays zero-terminated for EXPECT_STREQ.
  ASSERT_GT(read(fds[0], buffer, sizeof(buffer) - 1), 0);
  EXPECT_STREQ(buffer,
               "{\"ok\":false,\"error\":\"The reply could not be encoded as JSON (it holds a non-finite number)\"}\n"
               "{\"ok\":true}\n");
  close(fds[0]);
}

TEST(SpeechEnvelopeWriter, linesFromManyThreadsStayWhole) {
  voxl::testing::OutputCapture capture(STDOUT_FILENO);
  {
    SpeechEnvelopeWriter writer;
    // Each jthread joins when destroyed, so leaving the block waits for every write before the
    // captured text is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&writer, t] {
        // Each thread writes 200 error strings of its own letter and length, from 500 'a'
        // characters for thread 0 to 503 'd' characters for thread 3.
        for (int i = 0; i < 200; ++i) writer.write(SpeechEnvelope::failure(std::string(500 + t, 'a' + t)));
      });
    }
  }
  std::istringstream lines(capture.text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const auto parsed = nlohmann::json::parse(line);
    const std::string error = parsed.at("error");
    // A line torn by another thread's write would either fail to parse or mix two letters in its
    // error text.
    EXPECT_EQ(error, std::string(error.size(), error.front()));
  }
  // 4 threads times 200 writes each.
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace QuorvalenSpeechHelper
