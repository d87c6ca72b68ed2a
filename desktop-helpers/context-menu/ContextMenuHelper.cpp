#include "desktop-helpers/context-menu/ContextMenuHelper.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "desktop-helpers/context-menu/HelperError.h"
#include "desktop-helpers/context-menu/SelectionCapture.h"
#include "desktop-helpers/context-menu/SelectionMonitor.h"
#include "platform/desktop/Accessibility.h"
#include "platform/desktop/DesktopEvents.h"
#include "platform/desktop/ProcessIdentity.h"
#include "platform/jsonlines/JsonLineEmitter.h"

namespace QuorvalenContextMenuHelper {
namespace {

using platform::desktop::DesktopEvent;
using platform::desktop::ProcessIdentity;

constexpr std::chrono::hours kIdleWait{1};

std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
      bytes.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

ContextMenuHelper::ContextMenuHelper() = default;
ContextMenuHelper::~ContextMenuHelper() = default;

int ContextMenuHelper::run(const std::vector<std::string>& arguments) {
  std::string failure;
  try {
    if (arguments.size() < 2) throw HelperError::usage();
    dispatch(arguments[1]);
    return 0;
  } catch (const HelperError& error) {
    failure = error.what();
  } catch (const platform::desktop::DisplayError& error) {
    failure = error.what();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  platform::concurrency::writeFully(STDERR_FILENO, "quorvalen-context-menu-helper: " + failure + "\n");
  return 1;
}

void ContextMenuHelper::dispatch(const std::string& verb) {
  if (verb == "permissions") return permissions(false);
  if (verb == "request_permissions") return permissions(true);
  if (verb == "frontmost_app") return frontmostApp();
  if (verb == "capture_selection") return captureSelection();
  if (verb == "replace_selection") return replaceSelection();
  if (verb == "watch_frontmost") watchFrontmost();
  if (verb == "watch_selection") watchSelection();
  throw HelperError::usage();
}

void ContextMenuHelper::emit(const nlohmann::ordered_json& line) {
  const std::string text = platform::concurrency::JsonLineEmitter::serialize(line);
  if (text.empty()) throw HelperError::encoding();
  platform::concurrency::writeFully(STDOUT_FILENO, text + "\n");
}

SelectionCapture& ContextMenuHelper::capture() {
  if (!capture_) {
    display_ = platform::desktop::DisplayConnection::open();
    capture_ = std::make_unique<SelectionCapture>(*display_);
  }
  return *capture_;
}

HelperRequest ContextMenuHelper::readRequest() { return HelperRequest::parse(readAll(STDIN_FILENO)); }

std::int32_t ContextMenuHelper::runningProcess(std::int64_t processId) {
  if (processId <= 0 || processId > std::numeric_limits<std::int32_t>::max() ||
      !ProcessIdentity::isRunning(static_cast<std::int32_t>(processId))) {
    throw HelperError::processNotRunning(processId);
  }
  return static_cast<std::int32_t>(processId);
}

HelperEnvelope ContextMenuHelper::permissionEnvelope(bool prompt) {
  const bool trusted =
      prompt ? platform::desktop::AccessibilityBus::requestAccess() : platform::desktop::AccessibilityBus::answers();
  HelperEnvelope envelope;
  envelope.trusted = trusted;
  envelope.requiresSettings = !trusted;
  envelope.message = trusted ? kTrustedMessage : kNotTrustedMessage;
  return envelope;
}

void ContextMenuHelper::permissions(bool prompt) { emit(permissionEnvelope(prompt).toJson()); }

void ContextMenuHelper::frontmostApp() {
  HelperEnvelope envelope;
  envelope.context = frontmostContext(std::nullopt);
  emit(envelope.toJson());
}

void ContextMenuHelper::captureSelection() {
  const HelperRequest request = readRequest();
  std::optional<std::int32_t> target;
  if (request.processId) target = runningProcess(*request.processId);
  const bool trusted = capture().trusted();
  // When the target cannot be brought forward, the capture reads its accessible text
  // only: a copy would reach another application.
  if (target) capture().activateApp(*target);
  const CapturedSelection captured = capture().captureSelection(target);
  HelperEnvelope envelope;
  envelope.trusted = trusted;
  envelope.requiresSettings = !trusted;
  envelope.text = captured.text;
  envelope.context = appContext(target, captured.source);
  emit(envelope.toJson());
}

void ContextMenuHelper::replaceSelection() {
  const HelperRequest request = readRequest();
  if (!request.text) throw HelperError::missingText();
  std::optional<std::int32_t> target;
  if (request.processId) {
    target = runningProcess(*request.processId);
    // A paste goes to whatever has the keyboard: never to another application.
    if (!capture().activateApp(*target)) throw HelperError::notFrontmost(*request.processId);
  }
  if (!capture().replaceSelection(*request.text, target)) throw HelperError::pasteNotTaken();
  const bool trusted = capture().trusted();
  HelperEnvelope envelope;
  envelope.trusted = trusted;
  envelope.requiresSettings = !trusted;
  emit(envelope.toJson());
}

AppContext ContextMenuHelper::windowContext(const platform::desktop::WindowInfo& window,
                                            std::optional<std::string> source) {
  if (window.processId) {
    AppContext context = contextOf(*window.processId, source);
    if (window.applicationId) context.bundleId = window.applicationId;
    if (!context.windowTitle) context.windowTitle = nonEmpty(window.title);
    return context;
  }
  AppContext context;
  context.appName = nonEmpty(window.className);
  context.bundleId = window.applicationId;
  context.windowTitle = nonEmpty(window.title);
  context.source = std::move(source);
  return context;
}

AppContext ContextMenuHelper::contextOf(std::int32_t processId, std::optional<std::string> source) {
  AppContext context;
  context.source = std::move(source);
  context.processId = processId;
  context.windowTitle = capture().frontWindowTitle(processId);
  const auto identity = ProcessIdentity::of(processId);
  if (!identity) return context;
  const auto active = capture().windows().active();
  const bool activeIsOurs = active && active->processId == processId;
  context.bundleId = activeIsOurs && active->applicationId ? active->applicationId : identity->applicationId;
  context.processName = nonEmpty(identity->executable);
  context.appName = identity->displayName;
  if (!context.appName && activeIsOurs) context.appName = nonEmpty(active->className);
  if (!context.appName) context.appName = context.processName;
  return context;
}

AppContext ContextMenuHelper::frontmostContext(std::optional<std::string> source) {
  const auto active = capture().windows().active();
  if (!active) {
    AppContext context;
    context.source = std::move(source);
    return context;
  }
  return windowContext(*active, std::move(source));
}

AppContext ContextMenuHelper::appContext(std::optional<std::int32_t> processId, std::optional<std::string> source) {
  if (processId && ProcessIdentity::isRunning(*processId)) return contextOf(*processId, std::move(source));
  return frontmostContext(std::move(source));
}

void ContextMenuHelper::watchFrontmost() {
  const bool trusted = capture().trusted();
  // Listening starts before the first line: a change right after it is not missed.
  platform::desktop::DesktopEvents events(*display_, {.activeWindow = true});
  auto keyOf = [](const platform::desktop::WindowInfo& window) {
    return window.processId ? static_cast<std::int64_t>(*window.processId) : -static_cast<std::int64_t>(window.id);
  };
  std::optional<std::int64_t> lastKey;
  HelperEnvelope first;
  first.trusted = trusted;
  if (const auto active = capture().windows().active()) {
    lastKey = keyOf(*active);
    first.context = windowContext(*active, "watch");
  } else {
    first.context = AppContext{.source = "watch"};
  }
  emit(first.toJson());
  for (;;) {
    const auto event = events.next(kIdleWait);
    if (!event || event->kind != DesktopEvent::Kind::activeWindowChanged) continue;
    const auto active = capture().windows().active();
    // Only a change of application is reported; no active window is none.
    if (!active || keyOf(*active) == lastKey) continue;
    lastKey = keyOf(*active);
    HelperEnvelope envelope;
    envelope.context = windowContext(*active, "watch");
    try {
      emit(envelope.toJson());
    } catch (const HelperError&) {
      // a line that cannot be encoded is skipped; the watcher goes on
    }
  }
}

void ContextMenuHelper::watchSelection() {
  SelectionCapture& selection = capture();
  const std::int32_t ownerPid = getppid();
  platform::desktop::DesktopEvents events(*display_, {.activeWindow = true, .inputGestures = true});
  if (!events.inputGesturesAvailable()) {
    platform::concurrency::writeFully(STDERR_FILENO,
                                      "quorvalen-context-menu-helper: watch_selection: the X server has no XInput "
                                      "2.2; only application changes are seen\n");
  }
  SelectionMonitorEnvironment environment;
  environment.pointer = [&] { return selection.windows().pointer().value_or(platform::desktop::ScreenPoint{}); };
  environment.targetsQuorvalen = [&](platform::desktop::ScreenPoint point) {
    if (const auto window = selection.windows().windowAt(point)) return window->processId == ownerPid;
    return selection.frontmostProcessId() == ownerPid;
  };
  environment.frontmostProcessId = [&] { return selection.frontmostProcessId(); };
  environment.captureText = [&] {
    std::string text = selection.captureSelectedTextWithAccessibility(std::nullopt);
    if (!text.empty() || selection.focusedIsPassword()) return text;
    // Applications outside the accessibility tree still publish what they select.
    return trimmed(selection.clipboard().readText(platform::desktop::Selection::primary).value_or(""));
  };
  environment.emit = [&](const SelectionEvent& event) {
    try {
      emit(event.toJson());
    } catch (const HelperError&) {
      // skipped, as above
    }
  };
  SelectionMonitor monitor(environment);
  auto lastPid = selection.frontmostProcessId();
  for (;;) {
    const auto now = SelectionMonitor::Clock::now();
    const auto due = monitor.captureDue();
    const auto wait = due ? std::chrono::duration_cast<std::chrono::milliseconds>(*due - now)
                          : std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWait);
    const auto event = events.next(std::max(wait, std::chrono::milliseconds(0)));
    if (event) {
      switch (event->kind) {
        case DesktopEvent::Kind::buttonPressed:
          if (event->button == 1) monitor.leftMouseDown();
          break;
        case DesktopEvent::Kind::buttonReleased:
          if (event->button == 1) monitor.leftMouseUp(event->clickCount, SelectionMonitor::Clock::now());
          break;
        case DesktopEvent::Kind::scrolled: monitor.scrollWheel(); break;
        case DesktopEvent::Kind::keyReleased:
          monitor.keyUp({.command = event->control,
                         .shift = event->shift,
                         .characters = event->characters,
                         .arrow = event->arrowKey},
                        SelectionMonitor::Clock::now());
          break;
        case DesktopEvent::Kind::activeWindowChanged: {
          const auto pid = selection.frontmostProcessId();
          if (pid != lastPid) {
            lastPid = pid;
            monitor.applicationActivated(pid);
          }
          break;
        }
        case DesktopEvent::Kind::selectionOwned:
        case DesktopEvent::Kind::selectionCleared: break;
      }
    }
    monitor.runDueCapture(SelectionMonitor::Clock::now());
  }
}

}  // namespace QuorvalenContextMenuHelper
