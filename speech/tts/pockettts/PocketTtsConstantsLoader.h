#pragma once
// Reads a PocketTTS language pack's constants_bin folder: the start-of-sequence
// embedding, the text embedding table, the tokenizer, the optional embedding put before
// a cloned voice, and the shipped voices (safetensors files holding per-layer caches).
//
//   auto bundle = PocketTtsConstantsLoader::load(packFolder);
//   auto alba = PocketTtsConstantsLoader::loadVoice("alba", packFolder);
//
// Every call reads its files anew and keeps nothing. Failures are LoadError, or
// std::filesystem::filesystem_error / std::ios_base::failure when an existing file
// cannot be read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "speech/foundation/AppLogger.h"
#include "speech/tts/pockettts/PocketTtsConstantsBundle.h"
#include "speech/tts/pockettts/PocketTtsVoiceData.h"

namespace VoxLattice {

class PocketTtsConstantsLoader {
 public:
  PocketTtsConstantsLoader() = delete;

  class LoadError : public std::runtime_error {
   public:
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    static LoadError fileNotFound(std::string text);
    // what(): text + " (expected <expected>, actual <actual>)"
    static LoadError invalidSize(std::string text, std::int64_t expected, std::int64_t actual);
    static LoadError malformed(std::string text);
    static LoadError tokenizerLoadFailed(std::string text);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::int64_t expected() const { return expected_; }  // invalidSize only
    std::int64_t actual() const { return actual_; }      // invalidSize only

   private:
    LoadError(Kind kind, std::string text, const std::string& message, std::int64_t expected = 0,
              std::int64_t actual = 0)
        : std::runtime_error(message), kind_(kind), text_(std::move(text)), expected_(expected), actual_(actual) {}

    Kind kind_;
    std::string text_;
    std::int64_t expected_;
    std::int64_t actual_;
  };

  // The constants of the pack folder `languageRoot` (the one holding constants_bin).
  static PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);
  // The voice `<name>.safetensors` of constants_bin, the name first reduced to its
  // letters, numbers and "_" (any script).
  static PocketTtsVoiceData loadVoice(std::string_view voiceName, const std::filesystem::path& languageRoot);
  // constants_bin/bos_before_voice.bin when present (1024 values); nothing when absent.
  static std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsBin);

  // The voice name reduced to its letters, numbers and "_"; may be empty.
  static std::string sanitizeVoiceName(std::string_view voiceName);

  static const AppLogger& logger();
};

}  // namespace VoxLattice
