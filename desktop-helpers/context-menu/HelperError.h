#pragma once
// The failures that end quorvalen-context-menu-helper: one line on standard error,
// "quorvalen-context-menu-helper: " and the description, and exit status 1.
//
//   throw HelperError::missingText();

#include <cstdint>
#include <stdexcept>
#include <string>

namespace QuorvalenContextMenuHelper {

class HelperError : public std::runtime_error {
 public:
  enum class Kind { usage, missingText, processNotRunning, notFrontmost, pasteNotTaken, display, encoding };

  static HelperError usage();
  static HelperError missingText();
  // A "process_id" that names no running process (or lies outside the process id range).
  static HelperError processNotRunning(std::int64_t processId);
  // The process runs but its window could not be made the active one.
  static HelperError notFrontmost(std::int64_t processId);
  // No application took the pasted text.
  static HelperError pasteNotTaken();
  static HelperError display(const std::string& description);
  static HelperError encoding();

  Kind kind() const { return kind_; }

 private:
  HelperError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace QuorvalenContextMenuHelper
