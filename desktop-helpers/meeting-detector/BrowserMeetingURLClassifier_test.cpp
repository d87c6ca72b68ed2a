/*
 * Tests the URL classifier through a scripted query and an injected clock, and CommandTabQuery
 * through /bin/sh children. The classifier cases cover substring matching, the answers given
 * without a query, the back-off and the exact script text. The command cases cover draining large
 * output, non-zero exits, launch failures and time-outs, checked against captured standard error.
 */
#include "desktop-helpers/meeting-detector/BrowserMeetingURLClassifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/OutputCapture.h"

namespace QuorvalenMeetingDetector {
namespace {

using namespace std::chrono_literals;

// Answers queries from a script and counts them.
class ScriptedTabQuery : public TabQuery {
 public:
  // `running` and `answer` set what isRunning() and run() return; `queries` and `lastScript`
  // record what the classifier asked.
  bool running = true;
  std::optional<std::string> answer;
  int queries = 0;
  std::string lastScript;

  bool isRunning(const std::string&) override { return running; }
  std::optional<std::string> run(const std::string& script, const std::string&, double) override {
    ++queries;
    lastScript = script;
    return answer;
  }
};

struct Fixture {
  // A fixed start time that tests advance; the clock lambda reads this field, so a change takes
  // effect on the next call.
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
  ScriptedTabQuery* query;
  BrowserMeetingURLClassifier classifier;

  Fixture() : Fixture(std::make_unique<ScriptedTabQuery>()) {}
  // Members initialise in declaration order, so q.get() runs before classifier takes q. The lambda
  // captures this, so a Fixture must stay where it was built.
  explicit Fixture(std::unique_ptr<ScriptedTabQuery> q)
      : query(q.get()), classifier(std::move(q), [this] { return now; }) {}
};

TEST(BrowserMeetingURLClassifier, findsMeetingAddressesAmongTheTabs) {
  struct Case {
    const char* tabs;
    bool meeting;
  };
  // Matching is a plain substring search. A regional host still contains a pattern, a pattern
  // inside a query parameter counts, and a longer path starting with a pattern counts. A path
  // outside the patterns or an empty answer does not.
  const Case cases[] = {
      {"https://example.org/, https://MEET.GOOGLE.COM/abc-defg-hij", true},
      {"https://us02web.zoom.us/j/123", true},  // a regional host ends with the pattern's host
      {"https://example.org/?next=zoom.us/j/1", true},
      {"https://zoom.us/pricing", false},
      {"https://app.goto.com/meetings", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tabs);
    Fixture f;
    f.query->answer = c.tabs;
    EXPECT_EQ(f.classifier.isMeetingBrowserActivity("Google Chrome"), c.meeting);
  }
}

TEST(BrowserMeetingURLClassifier, answersMeetingWheneverTheBrowserCannotBeAsked) {
  Fixture f;
  EXPECT_TRUE(f.classifier.isMeetingBrowserActivity("Firefox"));  // no query configured
  f.query->running = false;
  EXPECT_TRUE(f.classifier.isMeetingBrowserActivity("Google Chrome"));
  EXPECT_EQ(f.query->queries, 0);
  EXPECT_TRUE(BrowserMeetingURLClassifier().isMeetingBrowserActivity("Safari"));  // this platform's query
}

TEST(BrowserMeetingURLClassifier, backsOffThirtySecondsAfterAFailedQuery) {
  Fixture f;
  f.query->answer = std::nullopt;
  // A failure at the start time stores a retry time 30 s later. At 29 s the classifier answers
  // without querying; at 31 s the success clears the entry.
  EXPECT_TRUE(f.classifier.isMeetingBrowserActivity("Brave"));
  EXPECT_EQ(f.query->queries, 1);
  f.query->answer = "https://example.org/";
  f.now += 29s;
  EXPECT_TRUE(f.classifier.isMeetingBrowserActivity("Brave"));
  EXPECT_EQ(f.query->queries, 1);
  f.now += 2s;
  EXPECT_FALSE(f.classifier.isMeetingBrowserActivity("Brave"));
  EXPECT_EQ(f.query->queries, 2);
  EXPECT_TRUE(f.classifier.failedQueryRetryAfterByOwner.empty());
}

TEST(BrowserMeetingURLClassifier, scriptAddressesTheBrowserByName) {
  Fixture f;
  f.query->answer = "";
  f.classifier.isMeetingBrowserActivity("Brave");
  EXPECT_EQ(f.query->lastScript,
            "tell application \"Brave Browser\"\n    set allURLs to {}\n    repeat with w in windows\n"
            "        repeat with t in tabs of w\n            set end of allURLs to URL of t\n        end repeat\n"
            "    end repeat\n    return allURLs\nend tell");
}

// The command runner behind a query: output read while the child runs, time-outs.
CommandTabQuery shellQuery(const std::string& body) {
  // sh takes "sh" as $0 and the appended script as $1, which the body ignores.
  return CommandTabQuery([](const std::string&) { return true; }, {"/bin/sh", "-c", body, "sh"});
}

TEST(CommandTabQuery, readsLargeOutputWhileTheQueryRuns) {
  auto query = shellQuery("head -c 300000 /dev/zero | tr '\\0' 'a'");
  const auto start = std::chrono::steady_clock::now();
  const auto output = query.run("ignored", "Arc", 1.5);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->size(), 300000u);
  // Finishing well before the 1.5 s time-out shows the output was read while the child ran.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1.4s);
}

TEST(CommandTabQuery, reportsFailuresOnStandardError) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  EXPECT_FALSE(shellQuery("echo '  not allowed ' >&2; exit 1").run("s", "Arc", 1.5).has_value());
  EXPECT_FALSE(CommandTabQuery([](const std::string&) { return true; }, {"/nonexistent/tool"}).run("s", "Dia", 1.5));
  const auto start = std::chrono::steady_clock::now();
  // The child ignores SIGTERM, so only the kill after the grace period ends it.
  EXPECT_FALSE(shellQuery("trap '' TERM; sleep 5").run("s", "Vivaldi", 0.3).has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);  // 0.3 s, then 0.25 s before the kill
  EXPECT_LT(took, 3s);
  const std::string text = capture.text();
  EXPECT_NE(text.find("[meeting-detector-helper] Browser tab query failed for Arc: not allowed\n"), std::string::npos);
  EXPECT_NE(text.find("Browser tab query failed to launch for Dia: "), std::string::npos);
  // 0.3 is written by shortestDecimal, not as a fixed-precision number.
  EXPECT_NE(text.find("Browser tab query timed out for Vivaldi after 0.3s\n"), std::string::npos);
}

}  // namespace
}  // namespace QuorvalenMeetingDetector
