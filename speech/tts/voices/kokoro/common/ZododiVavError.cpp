/*
 * Builds each ZododiVavError through a named factory that formats its message and stores the
 * values its accessors return. Every factory passes its Kind and full text to the private
 * constructor, then fills only the fields that kind uses: detail_ for text or a stage name, path_
 * for files, first_ and second_ for numbers, and underlying_ for a wrapped error. Fields a kind
 * does not set stay empty or 0.
 */
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"

#include "speech/tts/voices/kokoro/common/ZododiVavConstants.h"

namespace VoxLattice {
namespace {

// Turns a stored exception into text by rethrowing it. A std::exception gives its what(); a null
// pointer or any other thrown type gives "unknown error".
std::string messageOf(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

ZododiVavError ZododiVavError::modelNotLoaded(const std::string& what) {
  ZododiVavError e(Kind::modelNotLoaded, "ZododiVav model '" + what + "' not loaded. Call initialize() first.");
  e.detail_ = what;
  return e;
}

ZododiVavError ZododiVavError::downloadFailed(const std::string& text) {
  ZododiVavError e(Kind::downloadFailed, "ZododiVav download failed: " + text);
  e.detail_ = text;
  return e;
}

ZododiVavError ZododiVavError::vocabMissing(const std::filesystem::path& path) {
  ZododiVavError e(Kind::vocabMissing, "ZododiVav vocab.json not found at " + path.string() + ".");
  e.path_ = path;
  return e;
}

ZododiVavError ZododiVavError::vocabParseFailed(const std::filesystem::path& path, const std::string& text) {
  ZododiVavError e(Kind::vocabParseFailed, "ZododiVav vocab.json at " + path.string() + " is malformed: " + text);
  e.path_ = path;
  e.detail_ = text;
  return e;
}

ZododiVavError ZododiVavError::voicePackMissing(const std::filesystem::path& path) {
  ZododiVavError e(Kind::voicePackMissing, "ZododiVav voice pack not found at " + path.string() + ".");
  e.path_ = path;
  return e;
}

ZododiVavError ZododiVavError::invalidVoicePack(const std::string& text) {
  ZododiVavError e(Kind::invalidVoicePack, "ZododiVav voice pack is invalid: " + text);
  e.detail_ = text;
  return e;
}

ZododiVavError ZododiVavError::phonemeSequenceTooLong(std::int64_t count) {
  // The maximum in the text comes from ZododiVavConstants, so a count of 600 reads "(max 510)".
  ZododiVavError e(Kind::phonemeSequenceTooLong, "ZododiVav phoneme sequence has " + std::to_string(count) +
                                                     " characters (max " +
                                                     std::to_string(ZododiVavConstants::maxPhonemeLength) + ").");
  e.first_ = count;
  return e;
}

ZododiVavError ZododiVavError::inputProcessingFailed(const std::string& text) {
  ZododiVavError e(Kind::inputProcessingFailed, "ZododiVav input processing failed: " + text);
  e.detail_ = text;
  return e;
}

ZododiVavError ZododiVavError::acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
  ZododiVavError e(Kind::acousticFramesExceedCap, "ZododiVav PostAlbert produced T_a=" + std::to_string(have) +
                                                      " frames > MAX_FRAMES=" + std::to_string(cap) +
                                                      ". Chunk the input.");
  // have goes to first_ and cap to second_, the fields behind count() and cap().
  e.first_ = have;
  e.second_ = cap;
  return e;
}

ZododiVavError ZododiVavError::predictionFailed(const std::string& stage, std::exception_ptr underlying) {
  // The message embeds the underlying error's text, but detail_ keeps only the stage name. The
  // pointer itself is kept so callers can rethrow the original type.
  ZododiVavError e(Kind::predictionFailed, "ZododiVav stage '" + stage + "' failed: " + messageOf(underlying));
  e.detail_ = stage;
  e.underlying_ = std::move(underlying);
  return e;
}

ZododiVavError ZododiVavError::unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                     const std::string& got) {
  ZododiVavError e(Kind::unexpectedOutputShape, "ZododiVav stage '" + stage + "' returned unexpected shape (expected " +
                                                    expected + ", got " + got + ").");
  // Only the stage is stored; expected and got appear in the message alone.
  e.detail_ = stage;
  return e;
}

ZododiVavError ZododiVavError::audioConversionFailed(const std::string& text) {
  ZododiVavError e(Kind::audioConversionFailed, "ZododiVav audio conversion failed: " + text);
  e.detail_ = text;
  return e;
}

}  // namespace VoxLattice
