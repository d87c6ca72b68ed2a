#pragma once
// quorvalen-context-menu-helper's verbs: one-shot verbs write one envelope line and
// return 0; the watch verbs write a line per change until the process is ended; a
// failure writes "quorvalen-context-menu-helper: <description>" on standard error and
// returns 1, with nothing on standard output.
//
//   int main(int argc, char** argv) {
//     return QuorvalenContextMenuHelper::ContextMenuHelper().run({argv, argv + argc});
//   }

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-helpers/context-menu/HelperMessages.h"
#include "platform/desktop/DisplayConnection.h"
#include "platform/desktop/FrontmostWindow.h"

namespace QuorvalenContextMenuHelper {

class SelectionCapture;

class ContextMenuHelper {
 public:
  ContextMenuHelper();
  ~ContextMenuHelper();

  // `arguments[0]` is the program; `arguments[1]` the verb, further ones are ignored.
  int run(const std::vector<std::string>& arguments);

 private:
  void dispatch(const std::string& verb);
  HelperEnvelope permissionEnvelope(bool prompt);
  void permissions(bool prompt);
  void frontmostApp();
  void captureSelection();
  void replaceSelection();
  [[noreturn]] void watchFrontmost();
  [[noreturn]] void watchSelection();

  HelperRequest readRequest();
  // A requested process id checked against the running processes.
  std::int32_t runningProcess(std::int64_t processId);
  AppContext frontmostContext(std::optional<std::string> source);
  AppContext appContext(std::optional<std::int32_t> processId, std::optional<std::string> source);
  AppContext contextOf(std::int32_t processId, std::optional<std::string> source);
  SelectionCapture& capture();
  AppContext windowContext(const platform::desktop::WindowInfo& window, std::optional<std::string> source);
  // Writes one line; throws HelperError::encoding when it cannot be encoded.
  void emit(const nlohmann::ordered_json& line);

  std::unique_ptr<platform::desktop::DisplayConnection> display_;
  std::unique_ptr<SelectionCapture> capture_;
};

}  // namespace QuorvalenContextMenuHelper
