// The built program against a private X display (and, where accessibility is
// exercised, a private D-Bus session with the accessibility bus), with the small test
// client of test-client/ as the application whose selection is read and replaced.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/ChildProcess.h"
#include "testing/PrivateSessionBus.h"
#include "testing/RequiredService.h"
#include "testing/TestPaths.h"
#include "testing/XTestInput.h"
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
  explicit Client(std::vector<std::string> options = {},
                  const std::vector<std::string>& environment = kNoAccessibility) {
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
      auto line = process_->readLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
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
  void SetUp() override { VOXL_SKIP_UNLESS(xvfb_.running(), xvfb_.failure()); }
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
    EXPECT_EQ(
        result.lines[0],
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
      {"window DOCK Panel", "Main"},  // other window types are passed over
      {"window NORMAL", "Main"},      // so are windows without a title
      {"window DIALOG Save as", "Save as"},
      {"window NORMAL   ", "  "},  // a title of spaces is returned as it is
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
  EXPECT_EQ(result.lines,
            std::vector<std::string>{R"({"ok":true,"supported":true,"trusted":false,"requires_settings":true})"});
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
  EXPECT_EQ(result.error,
            "quorvalen-context-menu-helper: replace_selection failed: no application took the pasted text\n");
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
      {"replace_selection", R"({"text":"x","process_id":2147483647})",
       "process_id 2147483647 is not a running process"},
      {"replace_selection", R"({"text":"x","process_id":99999999999})",
       "process_id 99999999999 is not a running process"},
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
  const auto result =
      runHelper({"replace_selection"}, R"({"text":"three","process_id":)" + std::to_string(target.pid()) + "}");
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

// watch_selection under gestures made through XTEST. The watcher's parent is this test,
// whose own window covers (600, 300) to (800, 500); the client's window covers (10, 10)
// to (310, 210), holds "pick some words" and publishes "some words" as PRIMARY.
class WatchSelection : public ContextMenuHelperProgram {
 protected:
  void SetUp() override {
    ContextMenuHelperProgram::SetUp();
    if (IsSkipped()) return;
    input_ = std::make_unique<voxl::testing::XTestInput>();
    ownWindow_ = input_->createWindow(600, 300, 200, 200, getpid());
    client_ = std::make_unique<Client>();
    ASSERT_TRUE(client_->ready());
    client_->send("text pick some words");
    client_->send("select 5 15");
    client_->send("activate");
    watcher_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{program("quorvalen-context-menu-helper"), "watch_selection"}, kNoAccessibility);
    // The watcher makes its event window, then selects the events: it listens soon after.
    ASSERT_TRUE(input_->waitForInputOnlyWindow(20s)) << "the watcher did not start";
    std::this_thread::sleep_for(300ms);
  }

  // A pause between the parts of one gesture, so that the watcher reads the pointer
  // where the part happened.
  static void pause() { std::this_thread::sleep_for(60ms); }
  // Longer than the double-click time: the next click counts on its own.
  static void settle() { std::this_thread::sleep_for(500ms); }

  void drag(int fromX, int toX, int y) {
    input_->moveTo(fromX, y);
    pause();
    input_->press(1);
    pause();
    input_->moveTo(toX, y);
    pause();
    input_->release(1);
  }
  void clickAt(int x, int y) {
    input_->moveTo(x, y);
    pause();
    input_->click(1);
  }

  Json next() { return Json::parse(watcher_->readLine(5s).value_or("{}")); }
  void expectNothing(const char* what) {
    const auto line = watcher_->readLine(400ms);
    EXPECT_FALSE(line.has_value()) << what << ": " << line.value_or("");
  }

  std::unique_ptr<voxl::testing::XTestInput> input_;
  std::uint64_t ownWindow_ = 0;
  std::unique_ptr<Client> client_;
  std::unique_ptr<ChildProcess> watcher_;
};

TEST_F(WatchSelection, dragsAndMultipleClicksSelectPlainClicksClear) {
  drag(50, 120, 100);
  Json selected = next();
  EXPECT_EQ(selected["event"], "selection");
  EXPECT_EQ(selected["text"], "some words");
  EXPECT_EQ(selected["has_text"], true);
  EXPECT_EQ(selected["x"], 120);
  EXPECT_EQ(selected["y"], 100);
  settle();

  clickAt(150, 150);
  Json cleared = next();
  EXPECT_EQ(cleared["event"], "cleared");
  EXPECT_EQ(cleared["has_text"], false);
  EXPECT_FALSE(cleared.contains("text"));
  EXPECT_EQ(cleared["x"], 150);
  settle();
  clickAt(160, 150);
  expectNothing("a click without a selection");
  settle();

  input_->moveTo(100, 60);
  pause();
  input_->click(1);
  input_->click(1);
  EXPECT_EQ(next()["event"], "selection") << "a double click";
  settle();
  drag(100, 106, 60);  // 6 pixels: a click
  EXPECT_EQ(next()["event"], "cleared");
  settle();
  drag(100, 107, 60);  // 7 pixels: a drag
  EXPECT_EQ(next()["event"], "selection");
}

TEST_F(WatchSelection, selectAllAndShiftArrowsSelectPlainKeysClear) {
  input_->moveTo(100, 100);
  struct Case {
    std::vector<std::string> modifiers;
    std::string key;
    const char* event;  // nullptr: no line
  };
  const Case cases[] = {
      {{"Control_L"}, "a", "selection"},
      {{}, "x", "cleared"},
      {{}, "Left", nullptr},  // nothing selected any more
      {{"Control_L", "Shift_L"}, "a", "selection"},
      {{"Control_L"}, "Left", nullptr},
      {{"Shift_L"}, "x", nullptr},
      {{}, "Right", "cleared"},
      {{"Shift_L"}, "Down", "selection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    input_->keyStroke(c.modifiers, c.key);
    if (c.event) {
      EXPECT_EQ(next()["event"], c.event);
    } else {
      expectNothing(c.key.c_str());
    }
  }
}

TEST_F(WatchSelection, aLaterGestureWithinTheDelaySupersedesTheCapture) {
  input_->moveTo(100, 100);
  input_->keyStroke({"Control_L"}, "a");
  input_->keyStroke({"Control_L"}, "a");
  EXPECT_EQ(next()["event"], "selection");
  expectNothing("two selections within the delay give one line");

  // A scroll right after a drag: only "cleared".
  settle();
  input_->moveTo(40, 100);
  pause();
  input_->press(1);
  pause();
  input_->moveTo(140, 100);
  pause();
  input_->release(1);
  input_->click(5);
  EXPECT_EQ(next()["event"], "cleared");
  expectNothing("the drag's capture was superseded");
}

TEST_F(WatchSelection, gesturesOverTheParentsWindowsAreIgnored) {
  input_->moveTo(100, 100);
  input_->keyStroke({"Control_L"}, "a");
  EXPECT_EQ(next()["event"], "selection");
  settle();
  drag(620, 700, 400);
  settle();
  clickAt(650, 350);
  input_->click(4);
  input_->keyStroke({}, "x");
  input_->keyStroke({"Control_L"}, "a");
  expectNothing("gestures over the front end");
  // Back over the client, a scroll clears.
  input_->moveTo(100, 100);
  pause();
  input_->click(4);
  EXPECT_EQ(next()["event"], "cleared");
}

TEST_F(WatchSelection, theWindowThatNamesItsProcessOrElseTheFrontmostApplicationDecides) {
  input_->moveTo(100, 100);
  input_->keyStroke({"Control_L"}, "a");
  EXPECT_EQ(next()["event"], "selection");
  settle();
  // A window that names no process, over the front end's: passed over.
  input_->createWindow(640, 340, 80, 80, std::nullopt);
  drag(650, 700, 370);
  expectNothing("a drag over the front end, under a window without a process");

  input_->setActiveWindow(ownWindow_);  // the front end becomes active: another application
  EXPECT_EQ(next()["event"], "cleared");
  settle();
  drag(1000, 1100, 700);  // over no window at all, while the front end is frontmost
  expectNothing("a drag while the front end is frontmost");
  client_->send("activate");
  settle();
  drag(1000, 1100, 700);
  Json selected = next();
  EXPECT_EQ(selected["event"], "selection");
  EXPECT_EQ(selected["text"], "some words");
}

TEST_F(WatchSelection, activatingAnotherApplicationClears) {
  Client other({"--title", "Other"});
  ASSERT_TRUE(other.ready());
  input_->moveTo(100, 100);
  input_->keyStroke({"Control_L"}, "a");
  EXPECT_EQ(next()["event"], "selection");
  client_->send("activate");  // the application the selection was made in
  expectNothing("the same application");
  other.send("activate");
  EXPECT_EQ(next()["event"], "cleared");
  watcher_->signal(SIGTERM);
  EXPECT_TRUE(watcher_->wait(5s).has_value());
  EXPECT_EQ(watcher_->standardError(), "");
}

// Accessibility: a private session bus whose accessibility bus the client joins.
class ContextMenuHelperAccessibility : public ContextMenuHelperProgram {
 protected:
  void SetUp() override {
    ContextMenuHelperProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    try {
      bus_ = std::make_unique<voxl::testing::PrivateSessionBus>(
          voxl::testing::PrivateSessionBus::Options{.startServices = true});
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
  EXPECT_EQ(permissions.lines,
            std::vector<std::string>{R"({"ok":true,"supported":true,"trusted":true,"requires_settings":false,)"
                                     R"("message":"Accessibility permission is enabled for external text actions."})"});

  EXPECT_EQ(runHelper({"request_permissions"}, "", environment_).json()["trusted"], true);

  const auto captured =
      runHelper({"capture_selection"}, "{\"process_id\":" + std::to_string(client.pid()) + "}", environment_);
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
  voxl::testing::XTestInput().keyStroke({"Control_L"}, "a");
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
