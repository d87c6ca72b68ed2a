#pragma once
// The calendar helper's error: calendar access that cannot be had. Its message is the
// text the `error` event carries.
//
//   throw HelperError::accessRefused();

#include <stdexcept>
#include <string>

namespace QuorvalenCalendarHelper {

class HelperError : public std::runtime_error {
 public:
  enum class Kind { permissionDenied };

  static HelperError permissionDenied(const std::string& message);
  // The three texts of refused access.
  static HelperError accessRefused();
  static HelperError unansweredPrompt();
  static HelperError addOnly();

  Kind kind() const { return kind_; }
  std::string message() const { return what(); }

 private:
  HelperError(Kind kind, const std::string& message);
  Kind kind_;
};

}  // namespace QuorvalenCalendarHelper
