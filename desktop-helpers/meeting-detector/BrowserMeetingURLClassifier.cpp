/*
 * Decides whether a browser's audio input belongs to a web meeting. CommandTabQuery runs an
 * external tool with a tab-listing script as its last argument. It returns standard output only on
 * a clean exit with valid UTF-8, and logs launch failures, time-outs, slow runs and error text.
 * BrowserMeetingURLClassifier finds the owner's lazily built script config, asks its TabQuery,
 * lowercases the answer and searches it for meeting address patterns. A failed query records a
 * per-owner retry time; until that time passes, and whenever the owner is unknown or not running,
 * the answer is true without a query.
 */
#include "desktop-helpers/meeting-detector/BrowserMeetingURLClassifier.h"

#include <algorithm>
#include <cstdio>

#include "desktop-helpers/meeting-detector/JsonEmitter.h"
#include "desktop-helpers/meeting-detector/MeetingProcessClassifier.h"
#include "platform/desktop/CommandRunner.h"

namespace QuorvalenMeetingDetector {
namespace {

// Only byte shapes are checked: the lead byte gives the sequence length (0xC3 gives 2), and each
// following byte must have the form 10xxxxxx. A stray continuation byte or a sequence cut off at
// the end fails.
bool isValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += length;
  }
  return true;
}

// Strips spaces, tabs, CR and LF from both ends, so "  not allowed \n" becomes "not allowed";
// all-blank text gives an empty string.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The shortest decimal that reads back as `value` ("1.5", "2").
std::string shortestDecimal(double value) {
  char text[32];
  // Tries 1 to 17 significant digits and stops at the first that parses back exactly. For 1.5, one
  // digit prints "2", which fails, then two digits print "1.5". For a finite double the
  // seventeen-digit form always matches.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace

CommandTabQuery::CommandTabQuery(std::function<bool(const std::string&)> runningApplications,
                                 std::vector<std::string> arguments)
    : runningApplications_(std::move(runningApplications)), arguments_(std::move(arguments)) {}

bool CommandTabQuery::isRunning(const std::string& appName) { return runningApplications_(appName); }

std::optional<std::string> CommandTabQuery::run(const std::string& script, const std::string& appName,
                                                double timeoutSeconds) {
  // A copy, so the stored arguments stay unchanged across calls while the script becomes the final
  // argument.
  std::vector<std::string> arguments = arguments_;
  arguments.push_back(script);
  // The 0.25 is the wait between asking a timed-out child to stop and killing it.
  const platform::desktop::CommandResult result = platform::desktop::runCommand(arguments, timeoutSeconds, 0.25);
  if (!result.launched) {
    debugLog("Browser tab query failed to launch for " + appName + ": " + result.launchError);
    return std::nullopt;
  }
  if (result.timedOut) {
    debugLog("Browser tab query timed out for " + appName + " after " + shortestDecimal(timeoutSeconds) + "s");
    return std::nullopt;
  }
  // Logged before the exit status is looked at, so a slow run is reported whether it succeeds or
  // not.
  if (result.elapsedMilliseconds >= 500.0) {
    char line[256];
    std::snprintf(line, sizeof line, "Browser tab query slow for %s: %.1fms", appName.c_str(),
                  result.elapsedMilliseconds);
    debugLog(line);
  }
  if (result.exitStatus == 0) {
    // Output that is not valid UTF-8 is dropped without a log line and counts as a failed query.
    if (!isValidUtf8(result.standardOutput)) return std::nullopt;
    return result.standardOutput;
  }
  const std::string error = isValidUtf8(result.standardError) ? trimmed(result.standardError) : "";
  debugLog("Browser tab query failed for " + appName + ": " + error);
  return std::nullopt;
}

// Patterns are lowercase and matched against lowercased output, so letter case in addresses never
// matters.
BrowserMeetingURLClassifier::BrowserMeetingURLClassifier(std::unique_ptr<TabQuery> query, WallClock now)
    : meetingURLPatterns{"meet.google.com/",  "teams.microsoft.com/",  "teams.live.com/",       "zoom.us/j/",
                         "zoom.us/s/",        "zoom.us/wc/",           "zoomgov.com/j/",        "webex.com/meet/",
                         "webex.com/webapp/", "discord.com/channels/", "app.slack.com/client/", "whereby.com/",
                         "jitsi.org/",        "meet.jit.si/",          "gotomeet.me/",          "app.goto.com/meeting",
                         "ringcentral.com/"},
      query_(std::move(query)),
      now_(std::move(now)) {}

std::string BrowserMeetingURLClassifier::scriptFor(const std::string& appName) {
  return "tell application \"" + appName +
         "\"\n"
         "    set allURLs to {}\n"
         "    repeat with w in windows\n"
         "        repeat with t in tabs of w\n"
         "            set end of allURLs to URL of t\n"
         "        end repeat\n"
         "    end repeat\n"
         "    return allURLs\n"
         "end tell";
}

const std::vector<BrowserScriptConfig>& BrowserMeetingURLClassifier::configs() {
  // Built once on first use. owner is the name callers pass in and appName the name the script
  // addresses; the two differ for one entry.
  if (configs_.empty()) {
    const std::pair<const char*, const char*> table[] = {
        {"Google Chrome", "Google Chrome"},
        {"Microsoft Edge", "Microsoft Edge"},
        {"Arc", "Arc"},
        {"Dia", "Dia"},
        {"Opera", "Opera"},
        {"Opera GX", "Opera GX"},
        {"Brave", "Brave Browser"},
        {"Vivaldi", "Vivaldi"},
        {"Safari", "Safari"},
    };
    for (const auto& [owner, appName] : table) configs_.push_back({owner, appName, scriptFor(appName)});
  }
  return configs_;
}

bool BrowserMeetingURLClassifier::isMeetingBrowserActivity(const std::string& owner) {
  const auto& all = configs();
  const auto config = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.owner == owner; });
  if (config == all.end()) return true;
  if (!query_->isRunning(config->appName)) {
    // A browser that is not running loses any pending back-off, so once it runs again it is
    // queried without waiting.
    failedQueryRetryAfterByOwner.erase(owner);
    return true;
  }
  const auto now = now_();
  // After a failure at T the retry time is T+30 s. At T+29 the stored time is still later, so no
  // query runs; at T+30 or after, the query runs again.
  if (const auto retry = failedQueryRetryAfterByOwner.find(owner);
      retry != failedQueryRetryAfterByOwner.end() && retry->second > now) {
    return true;
  }
  const auto output = query_->run(config->script, config->appName, scriptTimeoutSeconds);
  if (!output) {
    // A fresh clock reading, not `now`, so the 30 s count starts after the failed query has ended.
    failedQueryRetryAfterByOwner[owner] =
        now_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::duration<double>(browserQueryFailureRetryIntervalSeconds));
    return true;
  }
  failedQueryRetryAfterByOwner.erase(owner);
  const std::string addresses = lowercased(*output);
  return std::any_of(meetingURLPatterns.begin(), meetingURLPatterns.end(),
                     [&](const std::string& pattern) { return addresses.find(pattern) != std::string::npos; });
}

}  // namespace QuorvalenMeetingDetector
