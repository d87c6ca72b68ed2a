#pragma once
// Whether a browser that takes audio input shows a meeting page: its tab addresses are
// read by a query and searched for the address patterns of web meeting services.
// Whenever the browser cannot be asked the answer is "meeting", so a meeting is never
// missed because of a failed query; a failed query is not repeated for 30 s.
//
// The query runs through a `TabQuery`. On this platform no browser offers its tabs to
// other programs, so the default query finds no browser it can address and every
// browser with audio input counts as a meeting.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QuorvalenMeetingDetector {

struct BrowserScriptConfig {
  std::string owner;
  std::string appName;
  std::string script;
};

// How tab addresses are read.
class TabQuery {
 public:
  virtual ~TabQuery() = default;
  // Whether a running application with this name (letter case ignored) can be asked.
  virtual bool isRunning(const std::string& appName) = 0;
  // Runs `script` for `appName`; the tab addresses as text, or none on any failure.
  virtual std::optional<std::string> run(const std::string& script, const std::string& appName,
                                         double timeoutSeconds) = 0;
};

// Runs a query as a child process (`arguments` with the script appended), with the
// time-out, terminate-then-kill and diagnostic lines of a browser query.
class CommandTabQuery : public TabQuery {
 public:
  // `runningApplications` answers isRunning(); `arguments` start the query tool.
  CommandTabQuery(std::function<bool(const std::string&)> runningApplications, std::vector<std::string> arguments);
  bool isRunning(const std::string& appName) override;
  std::optional<std::string> run(const std::string& script, const std::string& appName, double timeoutSeconds) override;

 private:
  std::function<bool(const std::string&)> runningApplications_;
  std::vector<std::string> arguments_;
};

// The platform's query: no browser can be addressed.
class UnavailableTabQuery : public TabQuery {
 public:
  bool isRunning(const std::string&) override { return false; }
  std::optional<std::string> run(const std::string&, const std::string&, double) override { return std::nullopt; }
};

class BrowserMeetingURLClassifier {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit BrowserMeetingURLClassifier(std::unique_ptr<TabQuery> query = std::make_unique<UnavailableTabQuery>(),
                                       WallClock now = std::chrono::system_clock::now);

  bool isMeetingBrowserActivity(const std::string& owner);

  // The query script for one browser: nine lines, no final line feed.
  static std::string scriptFor(const std::string& appName);

  const double scriptTimeoutSeconds = 1.5;
  const double browserQueryFailureRetryIntervalSeconds = 30.0;
  const double slowScriptLogThresholdMilliseconds = 500.0;
  std::map<std::string, std::chrono::system_clock::time_point> failedQueryRetryAfterByOwner;
  const std::vector<std::string> meetingURLPatterns;

 private:
  const std::vector<BrowserScriptConfig>& configs();

  std::unique_ptr<TabQuery> query_;
  WallClock now_;
  std::vector<BrowserScriptConfig> configs_;
};

}  // namespace QuorvalenMeetingDetector
