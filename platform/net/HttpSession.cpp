/*
 * Performs HTTP GET transfers with libcurl and follows redirects by hand, so each hop decides
 * afresh whether the bearer token may go. perform runs a loop of transfers on one easy handle. The
 * header callback spots each new status line and resets the Sink, and the body callback writes
 * into a string or a file descriptor while it enforces the byte cap and reports progress. The
 * flags the callbacks leave in the Sink then choose which TransportError perform throws. data and
 * download only choose where the Sink writes and add file handling around perform.
 */
#include "platform/net/HttpSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/net/Url.h"

namespace platform::net {
namespace {

// curl_global_init must not race with other threads, so it runs once per process before the first
// handle is made.
void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr free the easy handle and the header list on every exit, throws
// included.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Where the body of one answer goes. Bodies of redirect answers are dropped; every
// new answer starts the body afresh.
struct Sink {
  std::string* body = nullptr;
  int fd = -1;
  // Null, or an empty function, means no progress reports.
  const ProgressCallback* onProgress = nullptr;
  CURL* handle = nullptr;
  // Copied from the request at each hop; a negative value means no limit.
  std::int64_t maximumBytes = -1;

  long status = 0;
  bool hasLocation = false;
  std::int64_t written = 0;
  bool writeFailed = false;
  std::string writeError;
  bool tooLarge = false;   // a success answer's body passed the cap
  bool truncated = false;  // an error answer's body was cut at the cap

  // Runs before each hop and at every status line, so the body of an interim or redirect answer
  // never reaches the result. The file is truncated and rewound so that the next body starts at
  // offset 0.
  void startAnswer() {
    hasLocation = false;
    written = 0;
    if (body != nullptr) body->clear();
    if (fd >= 0 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) {
      writeFailed = true;
      writeError = std::strerror(errno);
    }
  }

  // A redirect status without a Location header keeps its body, because perform returns that
  // answer as the final one.
  bool dropsBody() const { return isRedirectStatus(status) && hasLocation; }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (startsWithIgnoringCase(line, "HTTP/")) {
    // A new answer (an interim one, a redirect or the final one).
    const std::size_t space = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404, and a
    // line without a space gives 0.
    sink.status =
        space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    sink.startAnswer();
  } else if (startsWithIgnoringCase(line, "location:")) {
    sink.hasLocation = true;
  }
  // Returning fewer bytes than were given makes curl abort, so a failed truncation in startAnswer
  // stops the transfer.
  return sink.writeFailed ? 0 : bytes;
}

// write may store only part of the buffer, so the loop advances past what was written and retries
// after EINTR; any other error returns false with strerror in error.
bool writeAll(int fd, const char* data, std::size_t size, std::string& error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink.dropsBody()) return bytes;
  // The sum is taken in unsigned 64 bits. With a cap of 10, 8 bytes already written and a 5-byte
  // piece, taken is 13, which is above the cap.
  const auto taken = static_cast<std::uint64_t>(sink.written) + bytes;
  if (sink.maximumBytes >= 0 && taken > static_cast<std::uint64_t>(sink.maximumBytes)) {
    // An error answer is still an answer: its status goes back with the body cut short.
    if (sink.status < 200 || sink.status > 299) {
      // In that example kept is 2, which brings written to exactly 10; perform then accepts curl's
      // write error because truncated is set.
      const auto kept = static_cast<std::size_t>(sink.maximumBytes - sink.written);
      if (sink.body != nullptr) sink.body->append(data, kept);
      if (sink.fd >= 0 && !writeAll(sink.fd, data, kept, sink.writeError)) sink.writeFailed = true;
      sink.written += static_cast<std::int64_t>(kept);
      sink.truncated = true;
    } else {
      // Nothing of this piece is kept, so the bytes written never exceed the cap.
      sink.tooLarge = true;
    }
    return 0;  // curl ends the transfer with a write error
  }
  if (sink.body != nullptr) sink.body->append(data, bytes);
  if (sink.fd >= 0 && !writeAll(sink.fd, data, bytes, sink.writeError)) {
    sink.writeFailed = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink.written += static_cast<std::int64_t>(bytes);
  // Runs after every kept piece; the announced length comes from curl and stays -1 when the server
  // sent none.
  if (sink.onProgress != nullptr && *sink.onProgress) {
    curl_off_t expected = -1;
    curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    (*sink.onProgress)(sink.written, static_cast<std::int64_t>(expected));
  }
  return bytes;
}

// The Sink flags are checked first because a callback abort arrives as curl's generic write error,
// which would hide the actual cause.
TransportError transportError(CURLcode code, const char* detail, const Sink& sink) {
  using Kind = TransportError::Kind;
  if (sink.tooLarge) {
    return TransportError(Kind::bodyTooLarge,
                          "The answer is longer than " + std::to_string(sink.maximumBytes) + " bytes");
  }
  if (sink.writeFailed)
    return TransportError(Kind::fileWriteFailed, "Could not write the download: " + sink.writeError);
  std::string message = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') message += std::string(": ") + detail;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return TransportError(Kind::timedOut, "The request timed out (" + message + ")");
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError(Kind::cannotConnect, "Could not connect to the server (" + message + ")");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return TransportError(Kind::badUrl, "Bad URL (" + message + ")");
    default: return TransportError(Kind::other, message);
  }
}

std::string proxyAddress(const ProxyEndpoint& endpoint) {
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  return std::string("http://") + (ipv6 ? "[" : "") + endpoint.host + (ipv6 ? "]" : "") + ":" +
         std::to_string(endpoint.port);
}

// Rejects anything but an http or https address with a host before curl sees it, so the error kind
// is badUrl.
Url parseRequestUrl(const std::string& text) {
  std::optional<Url> url = Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) {
    throw TransportError(TransportError::Kind::badUrl, "Bad URL (not an http or https address)");
  }
  return *url;
}

HttpResponse perform(const HttpSessionConfiguration& configuration, const HttpRequest& request, Sink& sink) {
  ensureCurlInitialised();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) throw TransportError(TransportError::Kind::other, "Could not start an HTTP transfer");
  sink.handle = handle.get();

  const Url origin = parseRequestUrl(request.url);
  Url current = origin;
  // A timeout that is not finite, or is zero or negative, falls back to 60 seconds.
  const double timeout =
      std::isfinite(request.timeoutSeconds) && request.timeoutSeconds > 0 ? request.timeoutSeconds : 60.0;

  // hop runs from 0 to maximumRedirects inclusive: the default of 10 allows eleven requests, that
  // is ten redirects, before tooManyRedirects.
  for (int hop = 0; hop <= configuration.maximumRedirects; ++hop) {
    CURL* h = handle.get();
    // Reset clears the previous hop's options and callbacks, so every option this hop needs is set
    // again below.
    curl_easy_reset(h);
    // A fresh zeroed buffer for each hop keeps an earlier hop's message out of this hop's error.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_URL, current.text().c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, to decide about the token per hop
    // An idle time-out: the connection must come up, and data must keep arriving,
    // within the interval; a long transfer that keeps moving goes on.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(timeout * 1000.0, 2.0e9)));
    // A limit of 1 byte per second over the timeout's seconds makes curl abort only after a whole
    // interval with no data. A timeout of 0.5 rounds up to 1 second, and the values are capped at
    // 2e9 so that the conversion to long stays in range.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1.0, std::ceil(std::min(timeout, 2.0e9)))));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    std::string proxy;
    if (configuration.proxies) {
      // The proxy follows the current hop's scheme, so a redirect from http to https can switch
      // proxies.
      const auto& endpoint = current.scheme() == "https" ? configuration.proxies->https : configuration.proxies->http;
      if (endpoint) proxy = proxyAddress(*endpoint);
      // An empty proxy means a direct connection, whatever the environment says.
      curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    }

    std::unique_ptr<curl_slist, ListDeleter> headers;
    // A null return leaves the old list owned and freed on unwind. On success, ownership moves to
    // the returned head without the old one being freed.
    auto addHeader = [&headers](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) throw std::bad_alloc();
      static_cast<void>(headers.release());
      headers.reset(next);
    };
    for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
    // The token needs a non-empty value, a hop over https or to loopback, and the scheme, host and
    // port of the first URL; this is checked on every hop.
    const bool tokenAllowed = request.bearerToken && !request.bearerToken->empty() &&
                              (current.scheme() == "https" || current.isLoopback()) && current.hasSameOrigin(origin);
    if (tokenAllowed) addHeader("Authorization: Bearer " + *request.bearerToken);
    // curl keeps only a pointer to the list, so headers must outlive curl_easy_perform below.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    // status is zeroed first, so a previous hop's redirect status cannot make this hop drop its
    // body before its own status line arrives.
    sink.status = 0;
    sink.maximumBytes = request.maximumBodyBytes;
    sink.startAnswer();
    const CURLcode result = curl_easy_perform(h);
    // A curl error is accepted only when an error answer was cut at the cap and its kept bytes
    // were written.
    if (result != CURLE_OK && !(sink.truncated && !sink.writeFailed)) throw transportError(result, errorBuffer, sink);
    if (sink.writeFailed) throw transportError(CURLE_WRITE_ERROR, nullptr, sink);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // With following turned off, curl still reports the absolute target of the Location header,
    // resolved against the current URL, so a relative Location works.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (isRedirectStatus(status) && location != nullptr) {
      std::optional<Url> next = Url::parse(location);
      // A redirect to another scheme, such as ftp, throws badUrl instead of being followed.
      if (!next || (next->scheme() != "http" && next->scheme() != "https") || next->host().empty()) {
        throw TransportError(TransportError::Kind::badUrl, "Bad URL in a redirect");
      }
      current = *next;
      continue;
    }

    HttpResponse response;
    response.statusCode = static_cast<int>(status);
    response.url = current.text();
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    response.expectedContentLength = static_cast<std::int64_t>(length);
    return response;
  }
  // Reached only when the last allowed hop was itself a redirect.
  throw TransportError(TransportError::Kind::tooManyRedirects, "Too many redirects");
}

// Closes the file on any exit before download closes it itself, such as a throw from perform.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

HttpSession::HttpSession(HttpSessionConfiguration configuration) : configuration_(std::move(configuration)) {}

HttpResponse HttpSession::data(const HttpRequest& request) const {
  std::string body;
  Sink sink;
  sink.body = &body;
  HttpResponse response = perform(configuration_, request, sink);
  response.body = std::move(body);
  return response;
}

HttpResponse HttpSession::download(const HttpRequest& request, const std::filesystem::path& file,
                                   const ProgressCallback& onProgress) const {
  FileDescriptor out;
  // O_TRUNC empties an existing file; the mode 0644 applies only when the file is created.
  out.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd < 0) {
    throw TransportError(TransportError::Kind::fileWriteFailed,
                         "Could not write the download to " + file.string() + ": " + std::strerror(errno));
  }
  Sink sink;
  sink.fd = out.fd;
  sink.onProgress = &onProgress;
  HttpResponse response = perform(configuration_, request, sink);
  // fsync before close, so that a failed write-back surfaces as fileWriteFailed. fd becomes -1 so
  // that the destructor does not close it a second time.
  const bool synced = ::fsync(out.fd) == 0;
  const bool closed = ::close(out.fd) == 0;
  out.fd = -1;
  if (!synced || !closed) {
    throw TransportError(TransportError::Kind::fileWriteFailed,
                         "Could not write the download to " + file.string() + ": " + std::strerror(errno));
  }
  return response;
}

}  // namespace platform::net
