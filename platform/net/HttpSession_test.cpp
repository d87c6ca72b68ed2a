/*
 * Exercises HttpSession end to end against FakeModelHub servers on loopback. The tests cover
 * status and body for success and error answers, downloads with progress, the body cap, where the
 * bearer token goes across redirects, configured proxies, and which TransportError kind each
 * transport failure becomes. Each test first sets the proxy bypass so that curl reaches the fake
 * servers directly.
 */
#include "platform/net/HttpSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/FakeModelHub.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace platform::net {
namespace {

using voxl::testing::FakeModelHub;
using voxl::testing::ScopedEnvironment;

// Curl would send loopback requests through a proxy from the environment.
ScopedEnvironment directLoopback() {
  // curl reads the lowercase no_proxy before NO_PROXY, so the lowercase one gets no value and the
  // uppercase list applies.
  return ScopedEnvironment({{"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", std::nullopt}});
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HttpSession, returnsStatusAndBodyOfEveryAnswer) {
  auto env = directLoopback();
  FakeModelHub hub;
  hub.addFile("Org/repo", "a.json", R"({"x":1})");
  HttpSession session;

  const HttpResponse ok = session.data({.url = hub.baseUrl() + "/Org/repo/resolve/main/a.json"});
  EXPECT_EQ(ok.statusCode, 200);
  EXPECT_EQ(ok.body, R"({"x":1})");
  // 7 is the byte length of {"x":1}, which is the length the server announced.
  EXPECT_EQ(ok.expectedContentLength, 7);

  // An error status comes back as a response, not as an exception.
  const HttpResponse missing = session.data({.url = hub.baseUrl() + "/Org/repo/resolve/main/none"});
  EXPECT_EQ(missing.statusCode, 404);
}

TEST(HttpSession, downloadsIntoAFileWithByteProgress) {
  auto env = directLoopback();
  FakeModelHub hub;
  const std::string content(300000, 'w');
  hub.addFile("Org/repo", "weights/weight.bin", content);
  voxl::testing::TempDir dir;
  const auto file = dir.path() / "weight.part";
  // The stale text must not survive: the download truncates the file on open and again at each
  // answer.
  std::ofstream(file) << "stale content that must go";

  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  const HttpResponse response = HttpSession().download(
      {.url = hub.baseUrl() + "/Org/repo/resolve/main/weights/weight.bin"}, file,
      [&](std::int64_t written, std::int64_t expected) { reports.emplace_back(written, expected); });
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(readFile(file), content);
  ASSERT_FALSE(reports.empty());
  // Reports must grow strictly, and the last one must pair all 300000 bytes with the announced
  // length.
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);
  EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{300000}, std::int64_t{300000}));
}

// A server that sends more than the caller will take: the transfer stops at the cap,
// into memory and into a file alike, and a body of exactly the cap passes.
TEST(HttpSession, stopsABodyLongerThanTheCap) {
  auto env = directLoopback();
  FakeModelHub hub;
  // 4 << 20 is 4194304 bytes, far above every cap used below.
  hub.addFile("Org/repo", "big.bin", std::string(4 << 20, 'b'));
  hub.addFile("Org/repo", "ten.bin", "0123456789");
  const std::string big = hub.baseUrl() + "/Org/repo/resolve/main/big.bin";
  const std::string ten = hub.baseUrl() + "/Org/repo/resolve/main/ten.bin";
  voxl::testing::TempDir dir;
  const auto file = dir.path() / "out";
  std::int64_t mostWritten = 0;
  try {
    // A 200 answer over the cap must throw bodyTooLarge rather than return a short body.
    HttpSession().download({.url = big, .maximumBodyBytes = 10}, file,
                           [&](std::int64_t written, std::int64_t) { mostWritten = std::max(mostWritten, written); });
    FAIL() << "a body over the cap was taken";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::bodyTooLarge);
    EXPECT_STREQ(error.what(), "The answer is longer than 10 bytes");
  }
  // Neither the file nor any progress report may pass the cap of 10.
  EXPECT_LE(std::filesystem::file_size(file), 10u);
  EXPECT_LE(mostWritten, 10);
  EXPECT_THROW(HttpSession().data({.url = big, .maximumBodyBytes = 1000}), TransportError);
  // The check is strictly greater than the cap, so a body of exactly 10 bytes with a cap of 10
  // passes whole.
  EXPECT_EQ(HttpSession().data({.url = ten, .maximumBodyBytes = 10}).body, "0123456789");
  // An error answer keeps its status.
  const HttpResponse missing = HttpSession().data({.url = ten + "x", .maximumBodyBytes = 2});
  EXPECT_EQ(missing.statusCode, 404);
  EXPECT_LE(missing.body.size(), 2u);
}

TEST(HttpSession, sendsTheBearerTokenOnlyWhereItIsSafe) {
  auto env = directLoopback();
  FakeModelHub hub;
  FakeModelHub other;  // another origin, reached as "localhost"
  hub.addFile("Org/repo", "f", "x");
  other.addFile("Org/repo", "f", "x");
  hub.setHandler([&](const FakeModelHub::Request& request) -> std::optional<FakeModelHub::Reply> {
    if (request.path == "/same")
      return FakeModelHub::Reply{302, "", "text/plain", {{"Location", "/Org/repo/resolve/main/f"}}};
    if (request.path == "/elsewhere") {
      const std::string target = "http://localhost:" + std::to_string(other.port()) + "/Org/repo/resolve/main/f";
      // The body "moved" belongs to a redirect with a Location, so it is dropped and the final
      // body is still x.
      return FakeModelHub::Reply{302, "moved", "text/plain", {{"Location", target}}};
    }
    return std::nullopt;
  });
  HttpSession session;

  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> token;
    const FakeModelHub* finalHub;
    std::string expectedHeader;  // empty: no header
  };
  const Case cases[] = {
      {"loopback", hub.baseUrl() + "/Org/repo/resolve/main/f", "tok", &hub, "Bearer tok"},
      {"empty token", hub.baseUrl() + "/Org/repo/resolve/main/f", "", &hub, ""},
      {"no token", hub.baseUrl() + "/Org/repo/resolve/main/f", std::nullopt, &hub, ""},
      {"same-origin redirect", hub.baseUrl() + "/same", "tok", &hub, "Bearer tok"},
      {"redirect to another host", hub.baseUrl() + "/elsewhere", "tok", &other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both hubs makes requests().back() belong to this case.
    hub.clearRequests();
    other.clearRequests();
    const HttpResponse response = session.data({.url = c.url, .bearerToken = c.token});
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, "x");
    const auto requests = c.finalHub->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, "/Org/repo/resolve/main/f");
    // The empty-token case expects no header at all, not an empty Bearer value.
    EXPECT_EQ(requests.back().hasAuthorization, !c.expectedHeader.empty());
    EXPECT_EQ(requests.back().authorization, c.expectedHeader);
  }
}

TEST(HttpSession, usesTheConfiguredProxyOfTheRequestsScheme) {
  auto env = directLoopback();
  FakeModelHub proxy;  // sees absolute request targets when used as a proxy
  proxy.setHandler([](const FakeModelHub::Request&) { return FakeModelHub::Reply{200, "via proxy", "text/plain"}; });
  const ProxyEndpoint endpoint{"127.0.0.1", static_cast<std::uint16_t>(proxy.port())};

  const HttpSession viaProxy({.proxies = ProxySettings{.http = endpoint}});
  // The .invalid host is never looked up here: the request goes to the proxy with the full address
  // as its target.
  const HttpResponse response =
      viaProxy.data({.url = "http://models.example.invalid/Org/repo/resolve/main/f", .bearerToken = "tok"});
  EXPECT_EQ(response.body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://models.example.invalid/Org/repo/resolve/main/f");
  // Plain http to a host that is not this machine: the token stays home.
  EXPECT_FALSE(proxy.requests()[0].hasAuthorization);

  // Only an https entry: http requests go direct (and fail to resolve the host).
  const HttpSession httpsOnly({.proxies = ProxySettings{.https = endpoint}});
  // With no http entry, the proxy string is empty and the connection is direct, so the proxy's
  // count stays at 1.
  EXPECT_THROW(httpsOnly.data({.url = "http://models.example.invalid/x", .timeoutSeconds = 5}), TransportError);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpSession, reportsTransportFailuresAsErrors) {
  auto env = directLoopback();
  // The port of a hub that has just been destroyed, where nothing is expected to listen.
  int freePort = 0;
  {
    FakeModelHub closed;
    freePort = closed.port();
  }
  try {
    HttpSession().data({.url = "http://127.0.0.1:" + std::to_string(freePort) + "/x", .timeoutSeconds = 5});
    FAIL() << "no error";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::cannotConnect) << error.what();
  }

  // The reply comes after 2.5 seconds. With a 1-second timeout the connection comes up, but no
  // data arrives for a whole second, which must end as timedOut.
  FakeModelHub slow;
  slow.setHandler([](const FakeModelHub::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return FakeModelHub::Reply{200, "late"};
  });
  try {
    HttpSession().data({.url = slow.baseUrl() + "/x", .timeoutSeconds = 1});
    FAIL() << "no error";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::timedOut) << error.what();
  }

  // Both fail the URL check before any transfer starts.
  EXPECT_THROW(HttpSession().data({.url = "ftp://127.0.0.1/x"}), TransportError);
  EXPECT_THROW(HttpSession().data({.url = "relative/path"}), TransportError);
}

}  // namespace
}  // namespace platform::net
