#pragma once
// The English grapheme-to-phoneme fallback of the voices: one word that no lexicon
// knows becomes a list of phoneme tokens, through a small encoder-decoder model
// decoded greedily (at most 64 tokens).
//
//   auto phonemes = VoxLattice::G2PModel::shared().phonemize("quorvalen");
//   if (phonemes) use(*phonemes);  // absent: the model gave no usable token
//
// Files, in `<home>/.cache/voxlattice/Models/kokoro` for the shared instance:
// "g2p_vocab.json" ("grapheme_to_id": one character -> id, "id_to_phoneme": decimal id
// -> token, optional "bos_token_id", "eos_token_id", "unk_token_id"),
// "G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc", both loaded on the CPU.
//   encoder: "input_ids" int32 [1, N] (bos, one id per character, eos)
//            -> "encoder_hidden_states"
//   decoder: "decoder_input_ids" int32 [1, n] (bos, tokens so far), "position_ids" int32
//            [1, n] (2 ... n+1), "causal_mask" float32 [1, n, n] (-10000 above the
//            diagonal, else 0), "encoder_hidden_states" -> "logits" [1, n, V]
//
// When the process environment has a variable named "CI", a word whose load fails
// gives an absent result with a warning instead of the error (test machines without
// the model files).
//
// Calls are served one at a time; the load runs once and is retried after a failure.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class G2PModel {
 public:
  class G2PModelError : public std::runtime_error {
   public:
    enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    // "Failed to load G2P g2p_vocab.json: <detail>"
    static G2PModelError vocabLoadFailed(const std::string& detail);
    // "Failed to load G2P CoreML model: <detail>"
    static G2PModelError modelLoadFailed(const std::string& detail);
    // "G2P encoder prediction failed."
    static G2PModelError encoderPredictionFailed();
    // "G2P decoder prediction failed."
    static G2PModelError decoderPredictionFailed();

    Kind kind() const { return kind_; }
    // The load step's detail; empty for the prediction cases.
    const std::string& detail() const { return detail_; }

   private:
    G2PModelError(Kind kind, const std::string& message, std::string detail)
        : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
  };

  static constexpr int kMaxDecodeSteps = 64;

  // The process-wide instance, reading `<home>/.cache/voxlattice/Models/kokoro`.
  static G2PModel& shared();

  // An instance that finds its files under TtsCacheDirectory::ensure() / "Models" /
  // "kokoro", resolved on every load attempt (as the shared one does).
  G2PModel();
  // An instance reading its files from `modelFolder` (tests, other deployments).
  explicit G2PModel(std::filesystem::path modelFolder);

  G2PModel(const G2PModel&) = delete;
  G2PModel& operator=(const G2PModel&) = delete;

  // Loads the vocabulary and both models unless they are loaded. Throws G2PModelError
  // (vocabLoadFailed, modelLoadFailed), std::filesystem::filesystem_error, the JSON
  // parser's error or platform::ml::MLError.
  void ensureModelsAvailable();

  // The phoneme tokens of `word` (taken exactly as given), or absent when none remain
  // after dropping special and unmapped tokens. Throws what ensureModelsAvailable
  // throws (unless "CI" is set), and G2PModelError encoderPredictionFailed /
  // decoderPredictionFailed.
  std::optional<std::vector<std::string>> phonemize(std::string_view word);

  const AppLogger& logger() const { return logger_; }

 private:
  std::filesystem::path modelFolder() const;
  void loadIfNeeded();
  std::vector<std::int32_t> decode(const platform::ml::MLMultiArray& hiddenStates) const;

  const std::optional<std::filesystem::path> folder_;
  const AppLogger logger_;

  // Guards every field below; held for a whole call, so calls are served one at a time.
  std::mutex mutex_;
  std::optional<std::map<std::string, std::int32_t>> graphemeToId_;
  std::optional<std::map<std::int64_t, std::string>> idToPhoneme_;
  std::int32_t bosTokenId_ = 1;
  std::int32_t eosTokenId_ = 2;
  std::int32_t unkTokenId_ = 3;
  std::shared_ptr<const platform::ml::MLModel> encoder_;
  std::shared_ptr<const platform::ml::MLModel> decoder_;
};

}  // namespace VoxLattice
