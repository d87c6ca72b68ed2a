/*
 * Builds the helper's permission errors. Every named factory gives kind permissionDenied and
 * differs only in the message text; main turns that text into a non-retryable error event.
 */
#include "desktop-helpers/calendar/HelperError.h"

namespace QuorvalenCalendarHelper {

HelperError::HelperError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

HelperError HelperError::permissionDenied(const std::string& message) {
  return HelperError(Kind::permissionDenied, message);
}

// accessRefused, unansweredPrompt and addOnly each wrap a fixed message through permissionDenied.
HelperError HelperError::accessRefused() {
  return permissionDenied("Calendar access denied. Enable it in System Settings > Privacy & Security > Calendars.");
}

HelperError HelperError::unansweredPrompt() {
  return permissionDenied("Calendar permission prompt was not completed. Retry and allow access when prompted.");
}

HelperError HelperError::addOnly() {
  return permissionDenied(
      "Calendar is set to Add Only Access. Switch Quorvalen to Full Calendar Access in System Settings > Privacy & "
      "Security > Calendars.");
}

}  // namespace QuorvalenCalendarHelper
