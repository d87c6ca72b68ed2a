/*
 * Tests SpeechRequest::decode in four ways: one document that sets every key, the difference
 * between absent or null keys and empty values, a table of rejected documents each matched by part
 * of its HelperError message, and a parse error whose quoted bytes are not UTF-8.
 */
#include "speech-helper/SpeechRequest.h"

#include <gtest/gtest.h>

#include "speech-helper/HelperError.h"

namespace QuorvalenSpeechHelper {
namespace {

TEST(SpeechRequest, decodesEveryKeyAndIgnoresUnknownOnes) {
  // The two vocabulary entries spell the misspellings key differently. "Command" with a capital
  // letter holds a number yet causes no error, which shows that keys are matched exactly and
  // unknown keys are ignored.
  const auto request = SpeechRequest::decode(R"({
    "command": "transcribe", "feature": "notes", "audio_path": "/a.wav", "model_directory": "/m",
    "asr_version": "v2", "language": "de", "vad_stream_id": "s1", "vad_audio": [0, 0.5, -1],
    "custom_vocabulary": [{"word": "Quorvalen", "mispellings": ["corvalen"], "extra": 1},
                          {"word": "Lattice", "misspellings": ["latis"]}],
    "vad_config": {"min_speech_seconds": 0.25, "threshold": 0.9},
    "unknown": {"deep": [1, 2, 3]}, "Command": 5})");
  EXPECT_EQ(request.command, "transcribe");
  EXPECT_EQ(request.feature, "notes");
  EXPECT_EQ(request.audioPath, "/a.wav");
  EXPECT_EQ(request.modelDirectory, "/m");
  EXPECT_EQ(request.asrVersion, "v2");
  EXPECT_EQ(request.language, "de");
  EXPECT_EQ(request.vadStreamId, "s1");
  // The integers 0 and -1 in vad_audio come back as floats.
  EXPECT_EQ(request.vadAudio, (std::vector<float>{0.0f, 0.5f, -1.0f}));
  ASSERT_TRUE(request.customVocabulary);
  ASSERT_EQ(request.customVocabulary->size(), 2u);
  EXPECT_EQ((*request.customVocabulary)[0], (VocabularyEntry{"Quorvalen", std::vector<std::string>{"corvalen"}}));
  // The usual spelling with a double s is not the key the front end uses.
  EXPECT_EQ((*request.customVocabulary)[1], (VocabularyEntry{"Lattice", std::nullopt}));
  // Keys left out of vad_config stay absent in the payload, so only minSpeechSeconds and threshold
  // are set.
  EXPECT_EQ(request.vadConfig, (VadConfigPayload{.minSpeechSeconds = 0.25, .threshold = 0.9}));
}

TEST(SpeechRequest, nullAndAbsentKeysLeaveFieldsAbsentWhileEmptyValuesArePresent) {
  // A default SpeechRequest has every field absent, so equality with it shows that nothing was
  // set.
  EXPECT_EQ(SpeechRequest::decode("{}"), SpeechRequest{});
  const auto nulls = SpeechRequest::decode(
      R"({"command":null,"model_directory":null,"custom_vocabulary":null,"vad_audio":null,"vad_config":null})");
  EXPECT_EQ(nulls, SpeechRequest{});
  // Empty strings, arrays and objects are present values: model_directory is "" rather than
  // absent, and vad_config is a payload whose overrides are all absent.
  const auto empties =
      SpeechRequest::decode(R"({"model_directory":"","custom_vocabulary":[],"vad_audio":[],"vad_config":{}})");
  EXPECT_EQ(empties.modelDirectory, "");
  EXPECT_EQ(empties.customVocabulary, std::vector<VocabularyEntry>{});
  EXPECT_EQ(empties.vadAudio, std::vector<float>{});
  EXPECT_EQ(empties.vadConfig, VadConfigPayload{});
}

TEST(SpeechRequest, rejectsEveryDocumentThatIsNotAWellTypedObject) {
  // 257 bytes, one over both caps (each is 256), used by the three length cases.
  const std::string longText(SpeechRequest::kMaxVocabularyTermBytes + 1, 'x');
  // Each case names only part of the expected message, so the parser's own wording, as in "parse
  // error" or "overflow", is matched loosely.
  const struct {
    std::string json;
    const char* messagePart;
  } cases[] = {
      {"", "parse error"},
      {"   ", "parse error"},
      {"{\"command\":", "parse error"},
      {"[]", "expected a JSON object"},
      {"\"transcribe\"", "expected a JSON object"},
      {R"({"audio_path":5})", "\"audio_path\" must be a string"},
      {R"({"command":true})", "\"command\" must be a string"},
      {R"({"feature":{}})", "\"feature\" must be a string"},
      {R"({"language":["en"]})", "\"language\" must be a string"},
      {R"({"vad_audio":[1,"2"]})", "\"vad_audio[1]\" must be a number"},
      {R"({"vad_audio":0.5})", "\"vad_audio\" must be an array of numbers"},
      {R"({"vad_audio":[1e39]})", "fits a 32-bit float"},
      {R"({"vad_audio":[1e999]})", "overflow"},
      {R"({"vad_config":[]})", "\"vad_config\" must be an object"},
      {R"({"vad_config":{"threshold":"high"}})", "\"vad_config.threshold\" must be a number"},
      {R"({"custom_vocabulary":{}})", "\"custom_vocabulary\" must be an array"},
      {R"({"custom_vocabulary":["word"]})", "\"custom_vocabulary[0]\" must be an object"},
      {R"({"custom_vocabulary":[{"mispellings":[]}]})", "\"custom_vocabulary[0].word\" is required"},
      {R"({"custom_vocabulary":[{"word":null}]})", "\"custom_vocabulary[0].word\" is required"},
      {R"({"custom_vocabulary":[{"word":"a","mispellings":[1]}]})", "mispellings[0]\" must be a string"},
      // The system would cut a path at the NUL and open another file.
      {R"({"audio_path":"speech.wav\u0000.x"})", "\"audio_path\" must not contain a NUL character"},
      {R"({"model_directory":"/m\u0000/x"})", "\"model_directory\" must not contain a NUL character"},
      {R"({"vad_stream_id":")" + longText + "\"}", "\"vad_stream_id\" must be at most 256 bytes"},
      {R"({"custom_vocabulary":[{"word":"a"},{"word":")" + longText + "\"}]}",
       "\"custom_vocabulary[1].word\" must be at most 256 bytes"},
      {R"({"custom_vocabulary":[{"word":"a","mispellings":[")" + longText + "\"]}]}",
       "\"custom_vocabulary[0].mispellings[0]\" must be at most 256 bytes"},
  };
  // Reaching ADD_FAILURE means the document was decoded; an exception other than HelperError
  // escapes the try and fails the test.
  for (const auto& c : cases) {
    try {
      SpeechRequest::decode(c.json);
      ADD_FAILURE() << "decoded: " << c.json;
    } catch (const HelperError& error) {
      // On a mismatch, both the input and the actual message are printed.
      EXPECT_NE(std::string(error.what()).find(c.messagePart), std::string::npos) << c.json << " -> " << error.what();
    }
  }
}

TEST(SpeechRequest, aParseErrorQuotingBrokenUtf8IsReportedAsValidText) {
  try {
    // 0xFF 0xFE cannot begin UTF-8, so the parser's message quotes invalid bytes; the test expects
    // U+FFFD (EF BF BD in UTF-8) in their place.
    SpeechRequest::decode("\xff\xfe{");
    FAIL();
  } catch (const HelperError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.find('\xff'), std::string::npos);
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
  }
}

}  // namespace
}  // namespace QuorvalenSpeechHelper
