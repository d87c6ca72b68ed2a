#pragma once
// URL text checked against the generic URI syntax, split into its parts. The text is
// kept exactly as given: nothing is normalised, added or percent-encoded.
//
//   auto url = platform::net::Url::parse("https://hub.example:8443/a/b?x=1");
//   url->host();  // "hub.example"
//   url->port();  // 8443
//
// A relative reference ("a/b", "/a") is a valid URL without a scheme or host, as in
// the common URL parsers; callers that need a host check for one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

class Url {
 public:
  // The URL, or nothing when `text` breaks the syntax (a character outside the URI
  // alphabet such as a space or a non-ASCII byte, a bad percent escape, a bad scheme,
  // a port that is not a number up to 65535, a misplaced bracket).
  static std::optional<Url> parse(std::string_view text);

  const std::string& text() const { return text_; }
  // Lower-case scheme without ":"; empty for a relative reference.
  const std::string& scheme() const { return scheme_; }
  // Host as written (brackets of an IPv6 literal removed); empty when there is none.
  const std::string& host() const { return host_; }
  // The explicit port, when the authority has one.
  std::optional<std::uint16_t> port() const { return port_; }
  // The user-information part before "@", as written; empty when there is none.
  const std::string& userInfo() const { return userInfo_; }
  // Path, query and fragment as written.
  const std::string& path() const { return path_; }

  // The explicit port, else the scheme's well-known one (80, 443), else 0.
  std::uint16_t effectivePort() const;
  // Whether the host is this machine: "localhost", 127.0.0.0/8 or ::1.
  bool isLoopback() const;
  // Whether both name the same scheme, host (ignoring case) and effective port.
  bool hasSameOrigin(const Url& other) const;

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  Url() = default;

  std::string text_;
  std::string scheme_;
  std::string userInfo_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
};

// Percent-encodes every byte of `path` outside the characters a URL path may carry
// unencoded: letters, digits and "!$&'()*+,-./:;=@_~". "%" itself is encoded.
std::string percentEncodePath(std::string_view path);

// `text` with the user information of its authority (a password, a token) replaced by
// "***", for log lines. Works on text that is not a valid URL too: everything between
// the start of the authority and the last "@" is hidden.
std::string redactUserInfo(std::string_view text);

}  // namespace platform::net
