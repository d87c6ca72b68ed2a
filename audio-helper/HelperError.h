#pragma once
// The audio helper's one error type; each case renders one message text.
//
//   throw HelperError::runtime("Default microphone is unavailable.");
//   emitter.error(errorText(e));   // message of a HelperError, what() of anything else

#include <exception>
#include <stdexcept>
#include <string>

namespace audiohelper {

class HelperError : public std::runtime_error {
 public:
  enum class Kind { permissionDenied, runtime, invalidArgs };

  static HelperError permissionDenied(const std::string& message);
  static HelperError runtime(const std::string& message);
  static HelperError invalidArgs();

  Kind kind() const { return kind_; }
  std::string message() const { return what(); }

 private:
  HelperError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

// The text of any error as the helper reports it.
std::string errorText(const std::exception& error);

}  // namespace audiohelper
