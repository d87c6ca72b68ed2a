/*
 * Decodes one JSON request into a SpeechRequest. Each helper here reads one key through member(),
 * treats an absent key and a null value alike, checks the JSON type, and throws HelperError on the
 * first mismatch. The message names the value's full path, such as custom_vocabulary[1].word.
 * decode parses the bytes, requires an object, and then fills every field through these helpers.
 * The helpers share no state, so the first failing check ends decoding.
 */
#include "speech-helper/SpeechRequest.h"

#include <cfloat>
#include <cmath>
#include <nlohmann/json.hpp>

#include "speech-helper/HelperError.h"
#include "speech-helper/internal/Utf8.h"

namespace QuorvalenSpeechHelper {
namespace {

using Json = nlohmann::json;

// Every type error goes through here, so all messages share the form 'Invalid speech request:
// "<path>" must be <expected>', which the tests match by substring.
[[noreturn]] void typeMismatch(const std::string& path, const char* expected) {
  throw HelperError("Invalid speech request: \"" + path + "\" must be " + expected);
}

// The member `key` of `object`, or null when absent (absent and null are the same).
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The path is given apart from the key so that nested values report their full location, e.g. key
// "word" with path "custom_vocabulary[0].word".
std::optional<std::string> optionalString(const Json& object, const char* key, const std::string& path) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) typeMismatch(path, "a string");
  return value->get<std::string>();
}

// A file path: the system would end it at a NUL character, and read another file.
std::optional<std::string> optionalPath(const Json& object, const char* key) {
  // A top-level key is its own path, so the key is passed as both.
  auto text = optionalString(object, key, key);
  if (text && text->find('\0') != std::string::npos) {
    throw HelperError("Invalid speech request: \"" + std::string(key) + "\" must not contain a NUL character");
  }
  return text;
}

// The cap counts bytes, not characters: 100 letters of three-byte UTF-8 make 300 bytes and exceed
// a 256-byte cap.
void checkLength(const std::string& text, std::size_t maxBytes, const std::string& path) {
  if (text.size() > maxBytes) {
    throw HelperError("Invalid speech request: \"" + path + "\" must be at most " + std::to_string(maxBytes) +
                      " bytes");
  }
}

// A JSON number as a 64-bit float; the parser turns numbers beyond double's range into
// infinities, which no field accepts.
double numberValue(const Json& value, const std::string& path) {
  if (!value.is_number()) typeMismatch(path, "a number");
  // Integers and floats are both accepted and read as double, so the 0 in "vad_audio":[0] becomes
  // 0.0.
  const double number = value.get<double>();
  if (!std::isfinite(number)) typeMismatch(path, "a finite number");
  return number;
}

std::optional<double> optionalDouble(const Json& object, const char* key, const std::string& path) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return numberValue(*value, path);
}

std::optional<std::vector<float>> optionalFloatArray(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) typeMismatch(key, "an array of numbers");
  std::vector<float> samples;
  // The reserve uses the array's length; a bad element still throws partway through, and the
  // partly filled vector is discarded.
  samples.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const double number = numberValue((*value)[i], std::string(key) + "[" + std::to_string(i) + "]");
    // A sample must fit a 32-bit float; a larger magnitude would become an infinity.
    if (std::fabs(number) > static_cast<double>(FLT_MAX)) {
      typeMismatch(std::string(key) + "[" + std::to_string(i) + "]", "a number that fits a 32-bit float");
    }
    samples.push_back(static_cast<float>(number));
  }
  return samples;
}

std::optional<std::vector<std::string>> optionalStringArray(const Json& object, const char* key,
                                                            const std::string& path) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) typeMismatch(path, "an array of strings");
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    // The item is copied in before its length is checked, so the check reads texts.back(); on
    // failure the whole request is rejected anyway.
    if (!item.is_string()) typeMismatch(path + "[" + std::to_string(i) + "]", "a string");
    texts.push_back(item.get<std::string>());
    checkLength(texts.back(), SpeechRequest::kMaxVocabularyTermBytes, path + "[" + std::to_string(i) + "]");
  }
  return texts;
}

std::optional<std::vector<VocabularyEntry>> optionalVocabulary(const Json& object) {
  const Json* value = member(object, "custom_vocabulary");
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) typeMismatch("custom_vocabulary", "an array of objects");
  std::vector<VocabularyEntry> entries;
  entries.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const std::string path = "custom_vocabulary[" + std::to_string(i) + "]";
    const Json& item = (*value)[i];
    if (!item.is_object()) typeMismatch(path, "an object");
    auto word = optionalString(item, "word", path + ".word");
    // A null word counts as absent through member(), so it gets the 'is required' message rather
    // than a type message.
    if (!word) throw HelperError("Invalid speech request: \"" + path + ".word\" is required");
    checkLength(*word, SpeechRequest::kMaxVocabularyTermBytes, path + ".word");
    // Only the key spelled "mispellings" is read; "misspellings" is an unknown key and is ignored.
    entries.push_back({std::move(*word), optionalStringArray(item, "mispellings", path + ".mispellings")});
  }
  return entries;
}

std::optional<VadConfigPayload> optionalVadConfig(const Json& object) {
  const Json* value = member(object, "vad_config");
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) typeMismatch("vad_config", "an object");
  // Each override stays absent when its key is absent or null; only finiteness is checked here,
  // not ranges.
  return VadConfigPayload{
      .minSpeechSeconds = optionalDouble(*value, "min_speech_seconds", "vad_config.min_speech_seconds"),
      .minSilenceSeconds = optionalDouble(*value, "min_silence_seconds", "vad_config.min_silence_seconds"),
      .maxSpeechSeconds = optionalDouble(*value, "max_speech_seconds", "vad_config.max_speech_seconds"),
      .speechPaddingSeconds = optionalDouble(*value, "speech_padding_seconds", "vad_config.speech_padding_seconds"),
      .threshold = optionalDouble(*value, "threshold", "vad_config.threshold"),
  };
}

}  // namespace

SpeechRequest SpeechRequest::decode(std::string_view bytes) {
  Json document;
  try {
    document = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& error) {
    // The parser quotes the bytes it stopped at, which may be broken UTF-8 themselves.
    throw HelperError(internal::validUtf8(error.what()));
  }
  // Valid JSON that is not an object, such as [] or "transcribe", is refused here.
  if (!document.is_object()) throw HelperError("Invalid speech request: expected a JSON object");
  // The stream id is read and its length checked before the aggregate is built, so a too-long id
  // is reported ahead of any type error in the fields listed below.
  auto streamId = optionalString(document, "vad_stream_id", "vad_stream_id");
  if (streamId) checkLength(*streamId, kMaxStreamIdBytes, "vad_stream_id");
  // Designated initializers run in field order, so when several keys are bad, the error names the
  // first of them in this list.
  return SpeechRequest{
      .command = optionalString(document, "command", "command"),
      .feature = optionalString(document, "feature", "feature"),
      .audioPath = optionalPath(document, "audio_path"),
      .modelDirectory = optionalPath(document, "model_directory"),
      .asrVersion = optionalString(document, "asr_version", "asr_version"),
      .language = optionalString(document, "language", "language"),
      .customVocabulary = optionalVocabulary(document),
      .vadStreamId = std::move(streamId),
      .vadAudio = optionalFloatArray(document, "vad_audio"),
      .vadConfig = optionalVadConfig(document),
  };
}

}  // namespace QuorvalenSpeechHelper
