#include "platform/net/Url.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(Url, splitsValidTextAndRejectsBrokenSyntax) {
  struct Case {
    const char* text;
    bool valid;
    const char* scheme;
    const char* host;
    int port;  // -1: none
  };
  const Case cases[] = {
      {"https://hub.example", true, "https", "hub.example", -1},
      {"HTTP://Proxy.Lan:3128/", true, "http", "Proxy.Lan", 3128},
      {"http://user:p%40ss@proxy:8080", true, "http", "proxy", 8080},
      {"http://[::1]:9000/a?b=c#d", true, "http", "::1", 9000},
      {"https://hub.example//api/models/x/", true, "https", "hub.example", -1},
      {"proxy.lan:3128", true, "proxy.lan", "", -1},  // a scheme and a path, no host
      {"/relative/path", true, "", "", -1},
      {"", true, "", "", -1},
      {"http://exa mple.com", false, "", "", -1},
      {"http://host:99999", false, "", "", -1},
      {"http://host:12a", false, "", "", -1},
      {"http://host/a%zz", false, "", "", -1},
      {"http://host/caf\xc3\xa9", false, "", "", -1},
      {"1http://host", false, "", "", -1},
      {"http://[::1/x", false, "", "", -1},
      {"http://host/a{b}", false, "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Url> url = Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.valid);
    if (!url) continue;
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port() ? int(*url->port()) : -1, c.port);
  }
}

TEST(Url, knowsLoopbackHostsAndOrigins) {
  for (const char* text : {"http://localhost:1", "http://127.0.0.1", "http://127.5.6.7:80", "http://[::1]:5"}) {
    EXPECT_TRUE(Url::parse(text)->isLoopback()) << text;
  }
  for (const char* text :
       {"http://128.0.0.1", "http://127.0.0.1.evil.example", "http://localhost.example", "http://127.0.0"}) {
    EXPECT_FALSE(Url::parse(text)->isLoopback()) << text;
  }
  EXPECT_TRUE(Url::parse("https://Hub.example/a")->hasSameOrigin(*Url::parse("https://hub.example:443/b")));
  EXPECT_FALSE(Url::parse("https://hub.example/a")->hasSameOrigin(*Url::parse("http://hub.example/a")));
  EXPECT_FALSE(Url::parse("https://hub.example/a")->hasSameOrigin(*Url::parse("https://cdn.example/a")));
  EXPECT_FALSE(Url::parse("http://127.0.0.1:1/a")->hasSameOrigin(*Url::parse("http://127.0.0.1:2/a")));
}

TEST(Url, percentEncodesPathsAndHidesUserInformation) {
  EXPECT_EQ(percentEncodePath("Encoder.mlmodelc/weights/weight.bin"), "Encoder.mlmodelc/weights/weight.bin");
  EXPECT_EQ(percentEncodePath("a b/100%?#\xc3\xa9~!$&'()*+,;=:@"), "a%20b/100%25%3F%23%C3%A9~!$&'()*+,;=:@");

  EXPECT_EQ(redactUserInfo("http://user:secret@proxy:8080"), "http://***@proxy:8080");
  EXPECT_EQ(redactUserInfo("user:secret@proxy:8080"), "***@proxy:8080");
  EXPECT_EQ(redactUserInfo("http://us er:se/cr@et@proxy"), "http://***@proxy");
  EXPECT_EQ(redactUserInfo("http://proxy:8080"), "http://proxy:8080");
}

}  // namespace
}  // namespace platform::net
