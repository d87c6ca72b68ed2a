#pragma once
// HTTP GET requests: into memory, or into a file with byte progress. Redirects are
// followed; a bearer token travels only where it is safe (see HttpRequest).
//
//   platform::net::HttpSession session;
//   auto response = session.data({.url = "https://hub.example/api/x", .timeoutSeconds = 60});
//   if (response.statusCode == 200) use(response.body);
//
// One session serves any number of threads at once; each request has its own
// connection state. Transport failures throw TransportError; every HTTP status, error
// statuses included, is returned for the caller to judge.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/ProxySettings.h"

namespace platform::net {

struct HttpRequest {
  std::string url;
  // Longest wait for the connection and then for each next piece of data, in seconds;
  // a slow transfer that keeps moving is never cut off.
  double timeoutSeconds = 60.0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as "Authorization: Bearer <token>" only when it is not empty, only over https
  // or to this machine's loopback address, and never after a redirect to another
  // scheme, host or port.
  std::optional<std::string> bearerToken;
  // The longest body of the final answer to take, in bytes; -1 for no limit. A longer
  // body of a success (2xx) answer ends the transfer at once with TransportError
  // (Kind::bodyTooLarge); one of any other answer is cut there and the answer returned.
  // No more than this many bytes are taken either way.
  std::int64_t maximumBodyBytes = -1;
};

struct HttpResponse {
  int statusCode = 0;
  // The address that answered, after redirects.
  std::string url;
  // The length the server announced for the body; -1 when it announced none.
  std::int64_t expectedContentLength = -1;
  // The body (data() only).
  std::string body;
};

// Bytes of the body written so far, and the announced length (-1 when unknown).
using ProgressCallback = std::function<void(std::int64_t bytesWritten, std::int64_t bytesExpected)>;

struct HttpSessionConfiguration {
  // Absent: the system's proxy settings (the proxy environment variables).
  std::optional<ProxySettings> proxies;
  int maximumRedirects = 10;

  bool operator==(const HttpSessionConfiguration&) const = default;
};

class TransportError : public std::runtime_error {
 public:
  enum class Kind { timedOut, cannotConnect, tooManyRedirects, badUrl, fileWriteFailed, bodyTooLarge, other };

  TransportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class HttpSession {
 public:
  explicit HttpSession(HttpSessionConfiguration configuration = {});

  const HttpSessionConfiguration& configuration() const { return configuration_; }

  // GET into memory.
  HttpResponse data(const HttpRequest& request) const;

  // GET into `file` (created or truncated); the response's body stays empty. The
  // callback runs on the calling thread after every piece of the final answer's body.
  // The file holds the body of the final answer, whatever its status.
  HttpResponse download(const HttpRequest& request, const std::filesystem::path& file,
                        const ProgressCallback& onProgress = {}) const;

 private:
  HttpSessionConfiguration configuration_;
};

}  // namespace platform::net
