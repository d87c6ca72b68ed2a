#pragma once
// Small Parakeet-shaped model folders for recognition tests: every model of each recogniser
// version with the real feature names, shapes and element types, and a behaviour simple
// enough that a test can say which tokens, durations and timings must come out.
//
//   voxl::testing::TempDir dir;
//   auto repo = voxl::testing::writeParakeetRepository(dir.path(), {.version = voxl::testing::ParakeetVersion::v3});
//   // repo == dir/parakeet-tdt-0.6b-v3 with Preprocessor, Encoder, Decoder, JointDecisionv3 and
//   // parakeet_vocab.json
//   auto audio = voxl::testing::parakeetToneBursts({{.frame = 3, .frames = 2, .token = 12}}, 20);
//
// Behaviour ("tone bursts"). One encoder frame covers 1280 samples (0.08 s at 16 kHz). A
// burst for token k is a square wave of amplitude k/1000 over whole frames, so the frame's
// mean absolute sample is k/1000; silence is token 0.
//   Preprocessor  "audio_signal" Float32 [1, N], "audio_length" Int32 [1] ->
//                 "mel" Float32 [1, 1, N/1280] (each frame's mean |x|), "mel_length" Int32 [1]
//                 (floor(audio_length / 1280)); the fused preprocessor (tdtCtc110m) yields
//                 "encoder" Float32 [1, 512, N/1280] and "encoder_length" instead.
//   Encoder       "mel", "mel_length" -> "encoder" Float32 [1, H, frames] (every element of
//                 frame t is that frame's level) and "encoder_length" Int32 [1].
//   Decoder       "targets" Int32 [1, 1], "target_length" Int32 [1], "h_in"/"c_in" Float32
//                 [layers, 1, 640] -> "decoder" Float32 [1, 640, 1] (or [1, 1, 640]) with every
//                 element equal to the target token, "h_out" = h_in + 1 (so the hidden state
//                 counts decoder runs), "c_out" = the target token everywhere.
//   Joint         "encoder_step" Float32 [1, H, 1], "decoder_step" Float32 [1, 640, 1] ->
//                 "token_id", "duration" Int32 [1, 1, 1], "token_prob" Float32 [1, 1, 1].
//                 k = round(level * 1000). When k is 0 (silence) or equals the last token fed
//                 to the decoder (the decoder step's value), the blank with probability 0.9 and
//                 duration bin 1; otherwise token k with probability 0.8 and duration bin k mod 5.
//                 The v3 joint also yields "top_k_ids" Int32 [1, 1, 1, 4] = token + {0, 1, 2, 3}
//                 and "top_k_logits" Float32 [1, 1, 1, 4] = {4, 3, 2, 1}.
//   Vocabulary    parakeetTokenText(id) for every id below the blank: even ids are Latin text,
//                 odd ids Cyrillic, so a language hint has something to steer.
//
// A scripted joint (writeScriptedJoint) instead answers from a per-frame table: the test puts
// the frame's index into element 0 of each encoder frame.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace voxl::testing {

enum class ParakeetVersion { v2, v3, tdtCtc110m, tdtJa };

struct ParakeetRepositoryOptions {
  ParakeetVersion version = ParakeetVersion::v3;
  bool int4Encoder = false;         // v3: write "EncoderInt4.mlmodelc" instead of "Encoder.mlmodelc"
  bool writeVocabulary = true;      // "parakeet_vocab.json" ("vocab.json" for tdtJa)
  bool vocabularyAsObject = false;  // {"0": text, ...} instead of [text, ...]
};

// The local folder name of the version's repository ("parakeet-tdt-0.6b-v3", ...).
std::string parakeetRepositoryFolderName(ParakeetVersion version);
int parakeetBlankId(ParakeetVersion version);
int parakeetEncoderHiddenSize(ParakeetVersion version);
int parakeetDecoderLayers(ParakeetVersion version);

// Writes the version's complete repository folder under `modelsRoot` and returns it.
std::filesystem::path writeParakeetRepository(const std::filesystem::path& modelsRoot,
                                              const ParakeetRepositoryOptions& options = {});

// The single models (each written as `<parent>/<name>.mlmodelc`; returns its path).
std::filesystem::path writeParakeetPreprocessor(const std::filesystem::path& parent, const std::string& name,
                                                bool fusedEncoderHiddenSize512 = false);
std::filesystem::path writeParakeetEncoder(const std::filesystem::path& parent, const std::string& name,
                                           int hiddenSize = 1024);
std::filesystem::path writeParakeetDecoder(const std::filesystem::path& parent, const std::string& name, int layers = 2,
                                           bool projectionTimeFirst = false);
std::filesystem::path writeParakeetJoint(const std::filesystem::path& parent, const std::string& name, int hiddenSize,
                                         int blankId, bool withTopK);

// The vocabulary text of a token id: "▁" then the id's decimal digits spelt with Latin
// letters a-j (even ids) or Cyrillic letters а-й (odd ids); id 0 is "<unk>".
std::string parakeetTokenText(int id);
// Writes the vocabulary JSON of `count` ids (0 ... count - 1).
void writeParakeetVocabulary(const std::filesystem::path& file, int count, bool asObject = false);

struct ToneBurst {
  int frame = 0;   // first encoder frame of the burst
  int frames = 1;  // length in frames
  int token = 1;   // 1 ... 999
};
// Audio of `totalFrames` frames (1280 samples each) with the bursts, silence elsewhere.
std::vector<float> parakeetToneBursts(const std::vector<ToneBurst>& bursts, int totalFrames);

// A joint that answers from a table indexed by the frame number found in element 0 of
// "encoder_step". Frames beyond the table fail in the model (index out of range).
struct JointScriptStep {
  int token = 0;
  float probability = 1.0f;  // may be NaN or infinite
  int durationBin = 1;
  std::vector<int> topKIds;       // as many as ScriptedJoint::topKIdsCount (padded with 0)
  std::vector<float> topKLogits;  // as many as ScriptedJoint::topKLogitsCount (padded with 0)
};
struct ScriptedJoint {
  int hiddenSize = 1024;
  std::vector<JointScriptStep> frames;
  int topKIdsCount = 0;         // 0: no "top_k_ids" output
  int topKLogitsCount = 0;      // 0: no "top_k_logits" output
  bool topKIdsAsFloat = false;  // "top_k_ids" as Float32 (a faulty model)
  int tokenIdElements = 1;      // "token_id" of shape [1, 1, n] (n > 1: a faulty model)
};
std::filesystem::path writeScriptedJoint(const std::filesystem::path& parent, const std::string& name,
                                         const ScriptedJoint& script);

}  // namespace voxl::testing
