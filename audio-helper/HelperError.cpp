/*
 * Factory functions build each error kind with its message. Invalid arguments always carry the
 * fixed usage text, and errorText returns what() for any exception.
 */
#include "audio-helper/HelperError.h"

namespace audiohelper {

HelperError HelperError::permissionDenied(const std::string& message) {
  return HelperError(Kind::permissionDenied, message);
}

HelperError HelperError::runtime(const std::string& message) { return HelperError(Kind::runtime, message); }

HelperError HelperError::invalidArgs() {
  return HelperError(Kind::invalidArgs,
                     "Invalid arguments. Use --mode microphone|system|mixed or --list-input-devices");
}

std::string errorText(const std::exception& error) { return error.what(); }

}  // namespace audiohelper
