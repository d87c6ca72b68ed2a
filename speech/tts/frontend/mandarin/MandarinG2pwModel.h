#pragma once
// The polyphone classifier: a character encoder with one score per catalogue label,
// asked once per polyphonic hanzi which of its readings fits the sentence.
//
//   MandarinG2pwModel g2pw(platform::ml::MLModel::load(folder / "g2pw.mlmodelc"),
//                          MandarinBertTokenizer::load(folder / "vocab.txt"),
//                          MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt"), 512);
//   g2pw.disambiguate({"银", "行"}, {1});  // {{1, "ㄏㄤˊ"}}
//
// Model features: "input_ids", "attention_mask", "token_type_ids" (int32 [1, N]),
// "target_position" (int32 [1]) -> "logits" (any numeric type, one score per label in
// linear order). Calls run one at a time on an object; the sentence is encoded once per
// call and the model runs once per target.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/tts/frontend/mandarin/MandarinBertTokenizer.h"
#include "speech/tts/frontend/mandarin/MandarinPolyphoneCatalog.h"

namespace VoxLattice {

class MandarinG2pwModel {
 public:
  class InferenceError : public std::runtime_error {
   public:
    enum class Kind { missingOutput, shapeMismatch };
    // "g2pW model output '<name>' is missing"
    static InferenceError missingOutput(const std::string& name);
    // "g2pW shape mismatch: <detail>"
    static InferenceError shapeMismatch(const std::string& detail);
    Kind kind() const { return kind_; }

   private:
    InferenceError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
  };

  MandarinG2pwModel(std::shared_ptr<const platform::ml::MLModel> model, MandarinBertTokenizer tokenizer,
                    MandarinPolyphoneCatalog catalog, std::int64_t maxLength);

  MandarinG2pwModel(const MandarinG2pwModel&) = delete;
  MandarinG2pwModel& operator=(const MandarinG2pwModel&) = delete;

  // Character index -> chosen label (tone-mark form). Targets out of range, cut off by
  // the length limit or not in the catalogue are left out; equal scores keep the
  // candidate listed first. Throws InferenceError and the model runtime's errors (the
  // first failing target ends the call).
  std::map<std::int64_t, std::string> disambiguate(const std::vector<std::string>& chars,
                                                   const std::vector<std::int64_t>& targets);

  const MandarinBertTokenizer& tokenizer() const { return tokenizer_; }
  const MandarinPolyphoneCatalog& catalog() const { return catalog_; }
  std::int64_t maxLength() const { return maxLength_; }

 private:
  std::vector<float> runOne(const MandarinBertTokenizer::Encoded& encoded, std::int64_t tokenPosition) const;

  const std::shared_ptr<const platform::ml::MLModel> model_;
  const MandarinBertTokenizer tokenizer_;
  const MandarinPolyphoneCatalog catalog_;
  const std::int64_t maxLength_;
  std::mutex callMutex_;  // one disambiguate at a time
};

}  // namespace VoxLattice
