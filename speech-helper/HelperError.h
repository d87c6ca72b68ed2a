#pragma once
// The speech helper's own error: one message text, which is also what the program prints
// on standard error or puts into an error envelope.
//
//   throw HelperError("transcribe requires audio_path");

#include <stdexcept>
#include <string>

namespace QuorvalenSpeechHelper {

class HelperError : public std::runtime_error {
 public:
  explicit HelperError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

}  // namespace QuorvalenSpeechHelper
