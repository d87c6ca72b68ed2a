#pragma once
// One request to the speech helper, decoded from a JSON object: the whole of standard
// input in transcribe mode, one line in serve mode.
//
//   auto request = SpeechRequest::decode(R"({"command":"warmup","model_directory":"/m"})");
//   request.command;         // "warmup"
//   request.audioPath;       // absent
//
// Decoding is strict about types and lenient about presence: keys are matched exactly,
// unknown keys are ignored, an absent or null key leaves its field absent, and a key of
// the wrong JSON type makes the whole request undecodable (HelperError). Which command
// needs which key is the command's business.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/vad/VadConfigPayload.h"

namespace QuorvalenSpeechHelper {

// Overrides of the speech-segmentation settings (the "vad_config" object).
using VadConfigPayload = VoxLattice::VadConfigPayload;

// One custom-vocabulary term with the misspellings the recogniser tends to produce.
struct VocabularyEntry {
  std::string word;                                     // "word", required
  std::optional<std::vector<std::string>> mispellings;  // "mispellings" (the front end spells it so)

  bool operator==(const VocabularyEntry&) const = default;
};

struct SpeechRequest {
  // Longest stream id and custom-vocabulary word or misspelling, in bytes.
  static constexpr std::size_t kMaxStreamIdBytes = 256;
  static constexpr std::size_t kMaxVocabularyTermBytes = 256;

  std::optional<std::string> command;         // absent means "transcribe"
  std::optional<std::string> feature;         // accepted, read by no command
  std::optional<std::string> audioPath;       // "audio_path"
  std::optional<std::string> modelDirectory;  // "model_directory"
  std::optional<std::string> asrVersion;      // "asr_version"
  std::optional<std::string> language;
  std::optional<std::vector<VocabularyEntry>> customVocabulary;  // "custom_vocabulary"
  std::optional<std::string> vadStreamId;                        // "vad_stream_id"
  std::optional<std::vector<float>> vadAudio;                    // "vad_audio", 16 kHz mono samples
  std::optional<VadConfigPayload> vadConfig;                     // "vad_config"

  // Decodes one JSON document. Throws HelperError with the parser's or the type check's
  // message when the bytes are not JSON, the document is not an object, a key has the
  // wrong type, a path holds a NUL character, or an id or term is longer than its cap.
  static SpeechRequest decode(std::string_view bytes);

  bool operator==(const SpeechRequest&) const = default;
};

}  // namespace QuorvalenSpeechHelper
