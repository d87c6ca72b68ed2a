#include "desktop-helpers/context-menu/HelperError.h"

namespace QuorvalenContextMenuHelper {

HelperError HelperError::usage() {
  return {
      Kind::usage,
      "Usage: quorvalen-context-menu-helper "
      "permissions|request_permissions|frontmost_app|capture_selection|replace_selection|watch_frontmost|watch_selection"};
}

HelperError HelperError::missingText() { return {Kind::missingText, "replace_selection requires text"}; }

HelperError HelperError::processNotRunning(std::int64_t processId) {
  return {Kind::processNotRunning, "process_id " + std::to_string(processId) + " is not a running process"};
}

HelperError HelperError::notFrontmost(std::int64_t processId) {
  return {Kind::notFrontmost, "process_id " + std::to_string(processId) + " could not be brought to the front"};
}

HelperError HelperError::pasteNotTaken() {
  return {Kind::pasteNotTaken, "replace_selection failed: no application took the pasted text"};
}

HelperError HelperError::display(const std::string& description) { return {Kind::display, description}; }

HelperError HelperError::encoding() { return {Kind::encoding, "the reply could not be encoded as JSON"}; }

}  // namespace QuorvalenContextMenuHelper
