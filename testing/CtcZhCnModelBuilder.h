#pragma once
// Small Mandarin CTC model folders for recognition tests, with the real feature names:
// tone bursts (see ParakeetModelBuilder.h) spell the tokens.
//
//   voxl::testing::TempDir dir;
//   auto repo = voxl::testing::writeCtcZhCnRepository(dir.path());   // dir/parakeet-ctc-zh-cn
//   auto audio = voxl::testing::parakeetToneBursts({{.frame = 2, .frames = 3, .token = 100}}, 40);
//
// Behaviour (one frame = 1280 samples).
//   Preprocessor  "audio_signal" float32 [1, N], "audio_length" int32 [1] -> "mel" [1, 1, N / 1280]
//                 (each frame's mean |x|), "mel_length" int32 [1] (audio_length / 1280).
//   Encoder       "audio_signal" (the mel), "length" -> "encoder_output" [1, 1, F]: the mel,
//                 with the frames from "length" on set to 0 (silence).
//   Decoder       "encoder_output" -> "ctc_logits" float32 [1, F, 7001]: one-hot at
//                 k = round(1000 * level), or at the blank 7000 when k is 0.
//   Vocabulary    ctcZhCnTokenText(k): the CJK character U+4E00 + k, with "▁" before it
//                 when k is a multiple of 100.

#include <filesystem>
#include <string>

namespace voxl::testing {

struct CtcZhCnRepositoryOptions {
  bool int8Encoder = true;      // "Encoder-v2-int8.mlmodelc"
  bool fp32Encoder = true;      // "Encoder-v1-fp32.mlmodelc"
  bool writeVocabulary = true;  // "vocab.json"
  bool vocabularyAsObject = false;
};

// Writes `<modelsRoot>/parakeet-ctc-zh-cn` and returns it.
std::filesystem::path writeCtcZhCnRepository(const std::filesystem::path& modelsRoot,
                                             const CtcZhCnRepositoryOptions& options = {});
std::filesystem::path writeCtcZhCnEncoder(const std::filesystem::path& parent, const std::string& name);
std::filesystem::path writeCtcZhCnDecoder(const std::filesystem::path& parent, const std::string& name);
std::string ctcZhCnTokenText(int id);
// The 7000 pieces (ids 0 ... 6999) as an array or as an object keyed by id.
void writeCtcZhCnVocabulary(const std::filesystem::path& file, bool asObject = false);

}  // namespace voxl::testing
