#pragma once
// Grapheme-to-phoneme for one word of nine languages with a byte-level encoder-decoder
// model decoded greedily (at most 128 steps); each element of the result is one
// phoneme character. No voice calls it; nothing fetches its two models: they are placed
// by hand beside the English ones.
//
//   auto phonemes = VoxLattice::MultilingualG2PModel::shared().phonemize(
//       "bonjour", VoxLattice::MultilingualG2PLanguage::french);
//
// Files, in `<home>/.cache/voxlattice/Models/kokoro` for the shared instance:
// "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc" (CPU only).
// Token ids are UTF-8 byte values plus 3 (0 pad, 1 end).
//   encoder: "input_ids" int32 [1, L] (bytes of prefix + word, each + 3), "attention_mask"
//            int32 [1, L] (ones) -> "last_hidden_state"
//   decoder: "decoder_input_ids" int32 [1, n] (0, tokens so far), "encoder_hidden_states",
//            "encoder_attention_mask" int32 [1, L] -> "logits" [1, n, V]
//
// When the process environment has a variable named "CI", a failed load gives an
// absent result with a warning. Calls are served one at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/foundation/AppLogger.h"
#include "speech/tts/frontend/MultilingualG2PError.h"
#include "speech/tts/frontend/MultilingualG2PLanguage.h"

namespace VoxLattice {

class MultilingualG2PModel {
 public:
  static constexpr std::int32_t kPadTokenId = 0;
  static constexpr std::int32_t kEosTokenId = 1;
  static constexpr std::int32_t kByteOffset = 3;
  static constexpr int kMaxDecodeSteps = 128;

  // The process-wide instance, reading `<home>/.cache/voxlattice/Models/kokoro`.
  static MultilingualG2PModel& shared();

  // Files under TtsCacheDirectory::ensure() / "Models" / "kokoro", resolved on every
  // load attempt.
  MultilingualG2PModel();
  // Files in `modelFolder`.
  explicit MultilingualG2PModel(std::filesystem::path modelFolder);

  MultilingualG2PModel(const MultilingualG2PModel&) = delete;
  MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

  // Loads both models unless loaded. Throws MultilingualG2PError::modelLoadFailed,
  // std::filesystem::filesystem_error or platform::ml::MLError.
  void ensureModelsAvailable();

  // One-character texts of the decoded phonemes without blanks (spaces and tabs; line
  // breaks stay); an empty list when only blanks came back. Absent when no byte came
  // back or the bytes are not UTF-8. Throws what ensureModelsAvailable throws (unless
  // "CI" is set) and MultilingualG2PError encoderPredictionFailed /
  // decoderPredictionFailed.
  std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

  const AppLogger& logger() const { return logger_; }

 private:
  std::filesystem::path modelFolder() const;
  void loadIfNeeded();

  const std::optional<std::filesystem::path> folder_;
  const AppLogger logger_;

  // Guards the models: one call at a time.
  std::mutex mutex_;
  std::shared_ptr<const platform::ml::MLModel> encoder_;
  std::shared_ptr<const platform::ml::MLModel> decoder_;
};

}  // namespace VoxLattice
