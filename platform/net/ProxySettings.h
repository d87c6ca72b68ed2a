#pragma once
// Which proxy a session sends its requests through, by the scheme of the request:
// the entry for "https" requests and the entry for "http" requests. A session
// configured with settings uses exactly these (a scheme without an entry goes
// direct); a session without settings uses the system's (the proxy environment).
//
//   platform::net::ProxySettings proxies{.https = platform::net::ProxyEndpoint{"proxy.lan", 3128}};

#include <cstdint>
#include <optional>
#include <string>

namespace platform::net {

struct ProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const ProxyEndpoint&) const = default;
};

struct ProxySettings {
  std::optional<ProxyEndpoint> https;  // for https requests
  std::optional<ProxyEndpoint> http;   // for http requests

  bool operator==(const ProxySettings&) const = default;
};

}  // namespace platform::net
