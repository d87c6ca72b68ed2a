#pragma once
// The one error type of the Magpie voice.
//
//   throw MagpieError::tokenizerDataMissing("en", "english_phoneme_token2id.json");
//   // what(): "Tokenizer data missing for en: english_phoneme_token2id.json"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace VoxLattice {

class MagpieError : public std::runtime_error {
 public:
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    invalidConstants,
    unsupportedLanguage,
    tokenizerDataMissing,
    textTooLong,
    invalidNpyFile,
    inferenceFailed,
    invalidSpeakerIndex,
    notInitialized,
  };

  static MagpieError modelFileNotFound(const std::string& name);
  static MagpieError corruptedModel(const std::string& name, const std::string& underlying);
  static MagpieError downloadFailed(const std::string& detail);
  static MagpieError invalidConstants(const std::string& detail);
  static MagpieError unsupportedLanguage(const std::string& code);
  static MagpieError tokenizerDataMissing(const std::string& language, const std::string& file);
  static MagpieError textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
  static MagpieError invalidNpyFile(const std::string& path, const std::string& reason);
  static MagpieError inferenceFailed(const std::string& stage, const std::string& underlying);
  static MagpieError invalidSpeakerIndex(std::int64_t index);
  static MagpieError notInitialized();

  Kind kind() const { return kind_; }
  // The payload of the case: language and file of tokenizerDataMissing, path of
  // invalidNpyFile (in `first`), token count of textTooLong, index of invalidSpeakerIndex.
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }
  std::int64_t number() const { return number_; }

 private:
  MagpieError(Kind kind, const std::string& message, std::string first = {}, std::string second = {},
              std::int64_t number = 0)
      : std::runtime_error(message),
        kind_(kind),
        first_(std::move(first)),
        second_(std::move(second)),
        number_(number) {}

  Kind kind_;
  std::string first_;
  std::string second_;
  std::int64_t number_;
};

}  // namespace VoxLattice
