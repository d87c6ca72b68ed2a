#pragma once
// Small Parakeet EOU streaming model folders: the streaming encoder, the prediction and
// joint networks and "vocab.json", with the real feature names, shapes and element types
// and a behaviour simple enough that a test can say which tokens come out of which audio.
//
//   voxl::testing::TempDir dir;
//   auto folder = voxl::testing::writeParakeetEouFolder(dir.path() / "parakeet-eou-streaming/160ms");
//   auto audio = voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 5}}, 20);
//
// Behaviour ("tones"). Token k (1 ... kEouToneTokens) has a tone, eouToneFrequency(k), that
// lights up its own mel bands; one encoder frame is 8 mel frames (1280 samples).
//   streaming_encoder  "audio_signal" float32 [1, 128, F], "audio_length" int32 [1],
//                      "pre_cache" float32 [1, 128, P], "cache_last_channel" float32
//                      [17, 1, 70, 512], "cache_last_time" float32 [17, 1, 512, 8],
//                      "cache_last_channel_len" int32 [1] ->
//                      "encoded_output" float32 [1, D, floor(F / 8)]: every element of frame t
//                      is k when token k's tone dominates mel frames 8t ... 8t + 7, 0 when
//                      they are quiet; "new_pre_cache" the last P mel frames;
//                      "new_cache_last_channel", "new_cache_last_time",
//                      "new_cache_last_channel_len" = the input + 1.
//   decoder            writeParakeetDecoder with one layer: "decoder" [1, 640, 1] = the
//                      target token, "h_out" = h_in + 1, "c_out" = the token.
//   joint_decision     "encoder_step" [1, D, 1], "decoder_step" [1, 640, 1] -> "token_id"
//                      int32 [1, 1, 1]. With code c (element 0 of the encoder step) and the
//                      last token l (element 0 of the decoder step): c = 0 gives the
//                      end-of-utterance token 1024 after speech (l not the blank), the blank
//                      1026 before any; c = l gives the blank; otherwise c. So a burst
//                      yields its token once, and silence after speech yields EOU.
//   vocab.json         {"<id>": parakeetTokenText(id)} for ids 0 ... 1023.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/ParakeetModelBuilder.h"

namespace voxl::testing {

inline constexpr int kEouToneTokens = 16;
inline constexpr int kEouBlankId = 1026;
inline constexpr int kEouEndOfUtteranceId = 1024;

struct EouEncoderOptions {
  int hiddenSize = 4;  // D
  // Outputs to leave out ("encoded_output", "new_pre_cache", ...), for error tests.
  std::vector<std::string> omitOutputs;
  // "encoded_output" of rank 2 ([D, T]) instead of [1, D, T], a faulty model.
  bool encodedRank2 = false;
};

struct EouJointOptions {
  int hiddenSize = 4;
  bool emptyTokenId = false;  // "token_id" of shape [1, 1, 0], a faulty model
  int failOnCode = 0;         // above 0: the prediction fails on a frame of this code
};

struct EouFolderOptions {
  EouEncoderOptions encoder;
  EouJointOptions joint;
  bool writeVocabulary = true;
};

std::filesystem::path writeEouStreamingEncoder(const std::filesystem::path& parent, const std::string& name,
                                               const EouEncoderOptions& options = {});
std::filesystem::path writeEouJoint(const std::filesystem::path& parent, const std::string& name,
                                    const EouJointOptions& options = {});

// A joint answering from a script keyed by (frame number in element 0 of the encoder
// step, last token in element 0 of the decoder step); unscripted pairs give the blank.
// Frames must be below `frames`, last tokens at most the blank id.
struct EouJointScriptEntry {
  int frame = 0;
  int lastToken = kEouBlankId;
  int token = kEouBlankId;
};
std::filesystem::path writeEouScriptedJoint(const std::filesystem::path& parent, const std::string& name,
                                            int hiddenSize, int frames, const std::vector<EouJointScriptEntry>& script);

// Writes the four entries of a model folder into `folder` (created) and returns it.
std::filesystem::path writeParakeetEouFolder(const std::filesystem::path& folder, const EouFolderOptions& options = {});

// The tone of token k (1 ... kEouToneTokens), in Hz.
double eouToneFrequency(int token);
// Audio of `totalFrames` frames of 1280 samples: each burst's token tone (a sine of
// amplitude 0.5) over its frames, silence elsewhere.
std::vector<float> eouToneBursts(const std::vector<ToneBurst>& bursts, int totalFrames);

}  // namespace voxl::testing
