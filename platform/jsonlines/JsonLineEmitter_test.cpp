/*
 * Tests JsonLineEmitter in two ways. serialize() must turn a JSON object into one compact line and
 * give an empty string for anything it drops. emit() must write whole lines to standard output
 * even when called from many threads at once.
 */
#include "platform/jsonlines/JsonLineEmitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/OutputCapture.h"

namespace platform::concurrency {
namespace {

TEST(JsonLineEmitter, serializesCompactObjectsAndDropsTheRest) {
  struct Case {
    nlohmann::json value;
    // An empty expected line marks a value that serialize() must drop rather than write.
    std::string line;  // empty: dropped
  };
  // Plain nlohmann::json sorts keys, so "sample_rate" comes before "type". Slashes come out
  // escaped. Arrays, bare strings, NaN and invalid UTF-8 all give an empty line.
  const Case cases[] = {
      {{{"type", "ready"}, {"sample_rate", 16000}}, R"({"sample_rate":16000,"type":"ready"})"},
      {nlohmann::json::object({{"path", "a/b"}}), R"({"path":"a\/b"})"},
      {nlohmann::json::array({1, 2}), ""},
      {"text", ""},
      {{{"x", std::nan("")}}, ""},
      {{{"x", std::string("\xff")}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(JsonLineEmitter::serialize(c.value), c.line);
  }
  // ordered_json keeps insertion order, so "type" must stay ahead of "source" even though plain
  // sorting would swap them.
  nlohmann::ordered_json ordered;
  ordered["type"] = "chunk";
  ordered["source"] = "system";
  EXPECT_EQ(JsonLineEmitter::serialize(ordered), R"({"type":"chunk","source":"system"})");
}

TEST(JsonLineEmitter, linesFromManyThreadsNeverInterleave) {
  voxl::testing::OutputCapture capture(STDOUT_FILENO);
  {
    JsonLineEmitter emitter("test.emit");
    // Each line is over 20000 bytes, large enough that writes from different threads would overlap
    // if they were not serialised.
    const std::string payload(20000, 'A');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) emitter.emit({{"thread", t}, {"payload", payload}});
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::istringstream lines(capture.text());
  std::string line;
  int count = 0;
  // Each line must parse as JSON and carry the full payload, and there must be 8 threads × 20 =
  // 160 lines.
  while (std::getline(lines, line)) {
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["payload"].get<std::string>().size(), 20000u);
    ++count;
  }
  EXPECT_EQ(count, 160);
}

}  // namespace
}  // namespace platform::concurrency
