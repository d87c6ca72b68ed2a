/*
 * Builds the decoder's two error kinds, each with a prefixed message for what() and the bare
 * output name for name().
 */
#include "speech/asr-streaming/RnntDecoderError.h"

#include <utility>

namespace VoxLattice {

// The message and name are stored separately, so name() returns the output name without the
// prefix.
RnntDecoderError::RnntDecoderError(Kind kind, const std::string& message, std::string name)
    : std::runtime_error(message), kind_(kind), name_(std::move(name)) {}

RnntDecoderError RnntDecoderError::missingOutput(const std::string& name) {
  return {Kind::missingOutput, "RNNT decoder missing expected output: " + name, name};
}

RnntDecoderError RnntDecoderError::invalidOutput(const std::string& name, const std::string& detail) {
  return {Kind::invalidOutput, "RNNT decoder received an invalid output: " + name + " (" + detail + ")", name};
}

}  // namespace VoxLattice
