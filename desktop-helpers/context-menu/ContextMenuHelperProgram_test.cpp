// The built program against a private X display (and, where accessibility is
// exercised, a private D-Bus session with the accessibility bus), with the small test
// client of test-client/ as the application whose selection is read and replaced.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <thread>
#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/PrivateSessionBus.h"
#include "testing/ProgramPath.h"
#include "testing/RequiredService.h"
#include "testing/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using voxl::testing::ChildProcess;
using Json = nlohmann::json;

std::string program(const char* name) { return voxl::testing::programPath(name); }

// Without a session bus, the accessibility bus does not answer.
const std::vector<std::string> kNoAccessibility = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                                   "AT_SPI_BUS_ADDRESS="};

const char* const kUsage =
    "quorvalen-context-menu-helper: Usage: quorvalen-context-menu-helper "
    "permissions|request_permissions|frontmost_app|capture_selection|replace_selection|watch_frontmost|watch_selection\n";

struct Result {
  std::optional<int> exitCode;
  std::vector<std::string> lines;
  std::string error;
  Json json() const { return lines.size() == 1 ? Json::parse(lines[0]) : Json(); }
};

Result runHelper(const std::vector<std::string>& arguments, const std::string& input = "",
                 const std::vector<std::string>& environment = kNoAccessibility) {
  std::vector<std::string> argv = {program("quorvalen-context-menu-helper")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess helper(argv, environment);
  helper.write(input);
  helper.closeInput();
  Result result;
  while (auto line = helper.readLine(10s)) result.lines.push_back(*line);
  result.exitCode = helper.wait(10s);
  result.error = helper.standardError();
  return result;
}

// One test client: a window of its own, talked to through its standard input.
class Client {
 public:
  explicit Client(std::vector<std::string> options = {}, const std::vector<std::string>& environment = kNoAccessibility) {
    options.insert(options.begin(), program("context-menu-test-client"));
    process_ = std::make_unique<ChildProcess>(options, environment);
    const auto ready = waitFor("ready ");
    if (ready) pid_ = std::stoi(ready->substr(6));
  }

  bool ready() const { return pid_ > 0; }
  int pid() const { return pid_; }

  void send(const std::string& command) {
    process_->write(command + "\n");
    EXPECT_TRUE(waitFor("ok").has_value()) << command;
  }

  // The next line that starts with `prefix`; the lines before it are kept in seen().
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = process_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      seen_.push_back(*line);
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  std::string clipboard(const std::string& target) {
    process_->write("read-clipboard " + target + "\n");
    return waitFor("clipboard " + target).value_or("(no answer)");
  }

  bool sawLineStartingWith(const std::string& prefix) {
    while (auto line = process_->readLine(50ms)) seen_.push_back(*line);
    for (const auto& line : seen_) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<std::string> seen_;
  int pid_ = -1;
};

class ContextMenuHelperProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXL_SKIP_UNLESS(xvfb_.running(), xvfb_.failure());
  }
  voxl::testing::XvfbServer xvfb_;
};

TEST_F(ContextMenuHelperProgram, usageErrorsWriteOneLineOnStandardErrorAndExitOne) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"Permissions"}, {"capture"}, {"watch_frontmost "}}) {
    SCOPED_TRACE(arguments.empty() ? "(none)" : arguments[0]);
    const auto result = runHelper(arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(result.error, kUsage);
  }
  const auto ignored = runHelper({"permissions", "extra", "arguments"});
  EXPECT_EQ(ignored.exitCode, 0);
}

TEST_F(ContextMenuHelperProgram, permissionsWithoutAnAccessibilityBus) {
  for (const char* verb : {"permissions", "request_permissions"}) {
    SCOPED_TRACE(verb);
    const auto result = runHelper({verb});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(result.lines[0],
              R"({"ok":true,"supported":true,"trusted":false,"requires_settings":true,)"
              R"("message":"Accessibility permission is required to capture and replace selected text in other apps."})");
    EXPECT_EQ(result.error, "");
  }
}

TEST_F(ContextMenuHelperProgram, frontmostAppDescribesTheActiveWindowsApplication) {
  const auto nothing = runHelper({"frontmost_app"});
  EXPECT_EQ(nothing.exitCode, 0);
  EXPECT_EQ(nothing.lines, std::vector<std::string>{R"({"ok":true,"supported":true,"context":{"platform":"linux"}})"});

  Client client({"--title", "Notes \xE2\x80\x94 draft", "--class", "Gedit", "--app-id", "org.example.Notes"});
  ASSERT_TRUE(client.ready());
  client.send("activate");
  const auto result = runHelper({"frontmost_app"});
  EXPECT_EQ(result.exitCode, 0);
  Json context = result.json()["context"];
  EXPECT_EQ(context["platform"], "linux");
  EXPECT_EQ(context["app_name"], "Gedit");
  EXPECT_EQ(context["bundle_id"], "org.example.Notes");
  EXPECT_EQ(context["process_name"], "context-menu-test-client");
  EXPECT_EQ(context["window_title"], "Notes \xE2\x80\x94 draft");
  EXPECT_EQ(context["process_id"], client.pid());
  EXPECT_FALSE(context.contains("source"));
  EXPECT_FALSE(result.json().contains("trusted"));
}

TEST_F(ContextMenuHelperProgram, windowTitleIsTheProcesssFrontNormalWindowWithATitle) {
  Client client({"--title", "Main"});
  ASSERT_TRUE(client.ready());
  client.send("focus");  // no window manager hint: the input focus decides
  struct Step {
    const char* command;
    const char* expectedTitle;
  };
  const Step steps[] = {
      {"window DOCK Panel", "Main"},     // other window types are passed over
      {"window NORMAL", "Main"},         // so are windows without a title
      {"window DIALOG Save as", "Save as"},
      {"window NORMAL   ", "  "},        // a title of spaces is returned as it is
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    client.send(step.command);
    const auto result = runHelper({"frontmost_app"});
    EXPECT_EQ(result.json()["context"]["process_id"], client.pid());
    EXPECT_EQ(result.json()["context"]["window_title"], step.expectedTitle);
  }
}

TEST_F(ContextMenuHelperProgram, captureCopiesTheSelectionAndRestoresEveryClipboardTarget) {
  Client client({"--class", "Gedit"});
  ASSERT_TRUE(client.ready());
  client.send("text hello brave world");
  client.send("clipboard earlier");
  client.send("select 6 11");
  client.send("activate");
  const auto result = runHelper({"capture_selection"});
  ASSERT_EQ(result.exitCode, 0) << result.error;
  Json envelope = result.json();
  EXPECT_EQ(envelope["text"], "brave");
  EXPECT_EQ(envelope["trusted"], false);
  EXPECT_EQ(envelope["requires_settings"], true);
  EXPECT_EQ(envelope["context"]["source"], "clipboard");
  EXPECT_EQ(envelope["context"]["process_id"], client.pid());
  EXPECT_TRUE(client.sawLineStartingWith("copied brave"));
  // The clipboard offers what it offered before, every format of it.
  EXPECT_EQ(client.clipboard("UTF8_STRING"), "clipboard UTF8_STRING 7 earlier");
  EXPECT_EQ(client.clipboard("text/html"), "clipboard text/html 14 <b>earlier</b>");
  EXPECT_EQ(client.clipboard("application/x-test-large").substr(0, 39), "clipboard application/x-test-large 2000");
}

TEST_F(ContextMenuHelperProgram, captureWithNothingSelectedAnswersEmptyTextFromSourceNone) {
  Client client;
  ASSERT_TRUE(client.ready());
  client.send("text nothing selected here");
  client.send("clipboard kept");
  client.send("activate");
  const auto result = runHelper({"capture_selection"}, "{}");
  ASSERT_EQ(result.exitCode, 0) << result.error;
  EXPECT_EQ(result.json()["text"], "");
  EXPECT_EQ(result.json()["context"]["source"], "none");
  EXPECT_EQ(client.clipboard("UTF8_STRING"), "clipboard UTF8_STRING 4 kept");
}

TEST_F(ContextMenuHelperProgram, terminalsGetNoCopyKeystrokeTheirPrimarySelectionIsRead) {
  Client terminal({"--class", "XTerm", "--title", "bash"});
  ASSERT_TRUE(terminal.ready());
  terminal.send("text $ make test");
  terminal.send("select 2 6");
  terminal.send("activate");
  const auto result = runHelper({"capture_selection"});
  ASSERT_EQ(result.exitCode, 0) << result.error;
  EXPECT_EQ(result.json()["text"], "make");
  EXPECT_EQ(result.json()["context"]["source"], "clipboard");
  EXPECT_FALSE(terminal.sawLineStartingWith("key c"));

  // Text selected last in another application is not the terminal's.
  Client editor;
  ASSERT_TRUE(editor.ready());
  editor.send("text elsewhere");
  editor.send("select 0 9");
  const auto other = runHelper({"capture_selection"});
  EXPECT_EQ(other.json()["text"], "");
  EXPECT_EQ(other.json()["context"]["source"], "none");
  EXPECT_FALSE(terminal.sawLineStartingWith("key c"));
}

TEST_F(ContextMenuHelperProgram, replacePastesOverTheSelectionAndRestoresTheClipboard) {
  Client client;
  ASSERT_TRUE(client.ready());
  client.send("text hello brave world");
  client.send("clipboard earlier");
  client.send("select 6 11");
  client.send("activate");
  const auto result = runHelper({"replace_selection"}, R"({"text":"bold"})");
  ASSERT_EQ(result.exitCode, 0) << result.error;
  EXPECT_EQ(result.lines, std::vector<std::string>{R"({"ok":true,"supported":true,"trusted":false,"requires_settings":true})"});
  EXPECT_TRUE(client.waitFor("text hello bold world").has_value());
  EXPECT_EQ(client.clipboard("UTF8_STRING"), "clipboard UTF8_STRING 7 earlier");
  EXPECT_EQ(client.clipboard("text/html"), "clipboard text/html 14 <b>earlier</b>");

  // An empty clipboard is left empty; the empty text is pasted too.
  client.send("clipboard-clear");
  client.send("select 0 5");
  EXPECT_EQ(runHelper({"replace_selection"}, R"({"text":""})").exitCode, 0);
  EXPECT_TRUE(client.waitFor("text  bold world").has_value());
  EXPECT_EQ(client.clipboard("UTF8_STRING"), "clipboard UTF8_STRING none");
}

TEST_F(ContextMenuHelperProgram, replaceThatNoApplicationTakesFailsAndRestoresTheClipboard) {
  Client client({"--ignore-paste"});
  ASSERT_TRUE(client.ready());
  client.send("text hello");
  client.send("clipboard earlier");
  client.send("select 0 5");
  client.send("activate");
  const auto result = runHelper({"replace_selection"}, R"({"text":"lost?"})");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.lines.empty());
  EXPECT_EQ(result.error, "quorvalen-context-menu-helper: replace_selection failed: no application took the pasted text\n");
  EXPECT_EQ(client.clipboard("UTF8_STRING"), "clipboard UTF8_STRING 7 earlier");
}

TEST_F(ContextMenuHelperProgram, requestsThatCannotBeActedOnFailWithoutTouchingAnything) {
  Client client;
  ASSERT_TRUE(client.ready());
  client.send("text hello");
  client.send("select 0 5");
  client.send("activate");
  struct Case {
    const char* verb;
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"replace_selection", R"({"text":null})", "replace_selection requires text"},
      {"replace_selection", "not json", "replace_selection requires text"},
      {"replace_selection", R"({"text":"x","process_id":"1"})", "replace_selection requires text"},
      {"replace_selection", R"({"text":"x","process_id":2147483647})", "process_id 2147483647 is not a running process"},
      {"replace_selection", R"({"text":"x","process_id":99999999999})", "process_id 99999999999 is not a running process"},
      {"capture_selection", R"({"process_id":2147483647})", "process_id 2147483647 is not a running process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.input);
    const auto result = runHelper({c.verb}, c.input);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(result.error, std::string("quorvalen-context-menu-helper: ") + c.error + "\n");
  }
  EXPECT_FALSE(client.sawLineStartingWith("key"));
  EXPECT_FALSE(client.sawLineStartingWith("pasted"));
}

TEST_F(ContextMenuHelperProgram, replaceForAProcessBringsItForwardFirst) {
  Client front({"--wm", "--title", "Front"});
  Client target({"--title", "Target"});
  ASSERT_TRUE(front.ready() && target.ready());
  target.send("text one two");
  target.send("select 4 7");
  front.send("activate");
  const auto result = runHelper({"replace_selection"}, R"({"text":"three","process_id":)" + std::to_string(target.pid()) + "}");
  ASSERT_EQ(result.exitCode, 0) << result.error;
  EXPECT_TRUE(target.waitFor("text one three").has_value());
  EXPECT_FALSE(front.sawLineStartingWith("pasted"));
}

TEST_F(ContextMenuHelperProgram, watchFrontmostReportsEachApplicationChange) {
  Client first({"--wm", "--title", "First"});
  Client second({"--title", "Second"});
  ASSERT_TRUE(first.ready() && second.ready());
  first.send("activate");
  ChildProcess watcher({program("quorvalen-context-menu-helper"), "watch_frontmost"}, kNoAccessibility);
  Json initial = Json::parse(watcher.readLine(5s).value_or("{}"));
  EXPECT_EQ(initial["trusted"], false);
  EXPECT_FALSE(initial.contains("requires_settings"));
  EXPECT_EQ(initial["context"]["process_id"], first.pid());
  EXPECT_EQ(initial["context"]["source"], "watch");

  second.send("activate");
  Json change = Json::parse(watcher.readLine(5s).value_or("{}"));
  EXPECT_EQ(change["context"]["process_id"], second.pid());
  EXPECT_EQ(change["context"]["window_title"], "Second");
  EXPECT_EQ(change["context"]["source"], "watch");
  EXPECT_FALSE(change.contains("trusted"));
  second.send("title Second, renamed");
  second.send("activate");  // the same application again: no line
  first.send("activate");
  Json back = Json::parse(watcher.readLine(5s).value_or("{}"));
  EXPECT_EQ(back["context"]["process_id"], first.pid());
  watcher.signal(SIGTERM);
  EXPECT_TRUE(watcher.wait(5s).has_value());
  EXPECT_EQ(watcher.standardError(), "");
}

TEST_F(ContextMenuHelperProgram, watchSelectionReportsSelectionsAndTheirClearing) {
  Client client;
  ASSERT_TRUE(client.ready());
  client.send("text pick some words");
  client.send("activate");
  ChildProcess watcher({program("quorvalen-context-menu-helper"), "watch_selection"}, kNoAccessibility);
  std::this_thread::sleep_for(300ms);  // the watcher starts listening
  client.send("select 5 9");
  client.send("select 5 15");  // within the delay: one line, for the later selection
  Json selected = Json::parse(watcher.readLine(5s).value_or("{}"));
  EXPECT_EQ(selected["event"], "selection");
  EXPECT_EQ(selected["text"], "some words");
  EXPECT_EQ(selected["has_text"], true);
  EXPECT_TRUE(selected.contains("x") && selected.contains("y"));
  client.send("unselect");
  const auto cleared = watcher.readLine(5s);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(Json::parse(*cleared)["event"], "cleared");
  EXPECT_EQ(Json::parse(*cleared)["has_text"], false);
  EXPECT_FALSE(Json::parse(*cleared).contains("text"));
  EXPECT_FALSE(watcher.readLine(400ms).has_value());
  watcher.signal(SIGTERM);
  EXPECT_TRUE(watcher.wait(5s).has_value());
}

// Accessibility: a private session bus whose accessibility bus the client joins.
class ContextMenuHelperAccessibility : public ContextMenuHelperProgram {
 protected:
  void SetUp() override {
    ContextMenuHelperProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    try {
      bus_ = std::make_unique<voxl::testing::PrivateSessionBus>(voxl::testing::PrivateSessionBus::Options{.startServices = true});
    } catch (const std::exception& error) {
      VOXL_SKIP_UNLESS(false, error.what());
    }
    environment_ = {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "AT_SPI_BUS_ADDRESS="};
  }
  void TearDown() override { bus_.reset(); }

  std::unique_ptr<voxl::testing::PrivateSessionBus> bus_;
  std::vector<std::string> environment_;
};

TEST_F(ContextMenuHelperAccessibility, readsAndReplacesTheFocusedEntrysSelection) {
  Client client({"--accessible", "--class", "Gedit"}, environment_);
  ASSERT_TRUE(client.ready());
  client.send("text hello brave world");
  client.send("select 6 11");
  client.send("clipboard untouched");
  client.send("activate");

  const auto permissions = runHelper({"permissions"}, "", environment_);
  EXPECT_EQ(permissions.lines, std::vector<std::string>{
                                   R"({"ok":true,"supported":true,"trusted":true,"requires_settings":false,)"
                                   R"("message":"Accessibility permission is enabled for external text actions."})"});

  EXPECT_EQ(runHelper({"request_permissions"}, "", environment_).json()["trusted"], true);

  const auto captured = runHelper({"capture_selection"}, "{\"process_id\":" + std::to_string(client.pid()) + "}", environment_);
  ASSERT_EQ(captured.exitCode, 0) << captured.error;
  EXPECT_EQ(captured.json()["text"], "brave");
  EXPECT_EQ(captured.json()["trusted"], true);
  EXPECT_EQ(captured.json()["context"]["source"], "accessibility");
  EXPECT_EQ(captured.error, "");

  const auto replaced = runHelper({"replace_selection"}, R"({"text":"bold"})", environment_);
  ASSERT_EQ(replaced.exitCode, 0) << replaced.error;
  EXPECT_EQ(replaced.json()["trusted"], true);
  EXPECT_TRUE(client.waitFor("text hello bold world").has_value());
  // Through the editable text: no keystroke, the clipboard never changed hands.
  EXPECT_FALSE(client.sawLineStartingWith("key"));
  EXPECT_EQ(client.clipboard("text/html"), "clipboard text/html 16 <b>untouched</b>");
}

TEST_F(ContextMenuHelperAccessibility, passwordEntriesAreNeverRead) {
  Client client({"--accessible", "--password"}, environment_);
  ASSERT_TRUE(client.ready());
  client.send("text hunter2");
  client.send("activate");
  ChildProcess watcher({program("quorvalen-context-menu-helper"), "watch_selection"}, environment_);
  std::this_thread::sleep_for(500ms);
  client.send("select 0 7");
  Json selected = Json::parse(watcher.readLine(5s).value_or("{}"));
  EXPECT_EQ(selected["event"], "selection");
  EXPECT_EQ(selected["has_text"], false);
  EXPECT_FALSE(selected.contains("text"));
  watcher.signal(SIGTERM);
  watcher.wait(5s);

  const auto captured = runHelper({"capture_selection"}, "", environment_);
  ASSERT_EQ(captured.exitCode, 0) << captured.error;
  EXPECT_EQ(captured.json()["text"], "");
  EXPECT_EQ(captured.json()["context"]["source"], "none");
  EXPECT_FALSE(client.sawLineStartingWith("key c"));
}

}  // namespace
