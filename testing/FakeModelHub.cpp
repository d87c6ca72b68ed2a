/*
 * Serves in-memory repositories over HTTP on a loopback port from a background thread. Each GET is
 * decoded into a Request and logged, then passed to answer(). answer() tries the test's handler
 * first and otherwise routes /api/models/<repo>/tree/main[/<folder>] to a JSON listing and
 * /<repo>/resolve/main/<path> to the file's bytes. The repository map, handler and request log
 * share one mutex in State. The constructor returns only once the server accepts connections, and
 * the destructor stops the server and joins its thread.
 */
#include "testing/FakeModelHub.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

namespace voxl::testing {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two hex digits after '%': "a%2Fb" becomes "a/b", while "%2G" or a trailing "%2" is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct StoredFile {
  std::string content;
  // When set, this replaces the content length in listings, and a negative value leaves "size" out
  // of the entry.
  std::optional<std::int64_t> listedSize;
};

}  // namespace

struct FakeModelHub::State {
  httplib::Server server;
  std::jthread thread;
  int port = 0;

  mutable std::mutex mutex;  // guards everything below
  std::map<std::string, std::map<std::string, StoredFile>> repos;
  Handler handler;
  std::vector<Request> requests;

  Reply answer(const Request& request) {
    Handler custom;
    {
      std::lock_guard lock(mutex);
      // The handler is copied under the lock and called without it, so it may call setHandler or
      // addFile without deadlocking; returning nullopt falls through to the built-in routes.
      custom = handler;
    }
    if (custom) {
      if (std::optional<Reply> reply = custom(request)) return *reply;
    }
    std::lock_guard lock(mutex);
    static const std::string kApi = "/api/models/";
    if (request.path.rfind(kApi, 0) == 0) return listing(request.path.substr(kApi.size()));
    return file(request.path.substr(1));
  }

  static Reply notFound() { return Reply{404, R"({"error":"Entry not found"})"}; }

  // "<org>/<name>/tree/main[/<folder>]"
  Reply listing(const std::string& rest) {
    const std::size_t first = rest.find('/');
    // The repository ID is the first two path segments: "Org/models/tree/main/sub" gives repo
    // "Org/models" and tail "tree/main/sub".
    const std::size_t second = first == std::string::npos ? first : rest.find('/', first + 1);
    if (second == std::string::npos) return notFound();
    const std::string repo = rest.substr(0, second);
    std::string tail = rest.substr(second + 1);
    if (tail.rfind("tree/main", 0) != 0) return notFound();
    // Removes the 9 characters of "tree/main"; the next check rejects tails such as "tree/mainx".
    tail.erase(0, 9);
    if (!tail.empty() && tail[0] != '/') return notFound();
    const std::string folder = tail.empty() ? std::string() : tail.substr(1);
    const auto found = repos.find(repo);
    // An unknown repository gets 401 here, whereas the file route answers 404.
    if (found == repos.end()) return Reply{401, R"({"error":"Repository not found"})"};

    std::set<std::string> directories;
    nlohmann::json entries = nlohmann::json::array();
    // The root always exists, even with no files; a subfolder exists only if some stored path
    // begins with "folder/".
    bool folderExists = folder.empty();
    for (const auto& [path, stored] : found->second) {
      if (!folder.empty() && path.rfind(folder + "/", 0) != 0) continue;
      folderExists = true;
      const std::string below = folder.empty() ? path : path.substr(folder.size() + 1);
      const std::size_t slash = below.find('/');
      // Deeper files collapse into one directory entry per first segment: with folder "a", files
      // "a/b/c.bin" and "a/b/d.bin" yield the single directory "a/b".
      if (slash != std::string::npos) {
        const std::string directory = (folder.empty() ? "" : folder + "/") + below.substr(0, slash);
        if (directories.insert(directory).second) {
          entries.push_back({{"type", "directory"}, {"oid", "0"}, {"size", 0}, {"path", directory}});
        }
        continue;
      }
      nlohmann::json entry = {{"type", "file"}, {"oid", "0"}, {"path", path}};
      const std::int64_t size = stored.listedSize.value_or(static_cast<std::int64_t>(stored.content.size()));
      if (size >= 0) entry["size"] = size;
      entries.push_back(entry);
    }
    // Entries come out sorted by path, since the repository is a std::map.
    if (!folderExists) return notFound();
    return Reply{200, entries.dump()};
  }

  // "<org>/<name>/resolve/main/<path>"
  Reply file(const std::string& rest) {
    const std::size_t first = rest.find('/');
    const std::size_t second = first == std::string::npos ? first : rest.find('/', first + 1);
    if (second == std::string::npos) return notFound();
    const std::string repo = rest.substr(0, second);
    static const std::string kResolve = "resolve/main/";
    // second points at a '/', so second + 1 never passes the end and compare cannot throw.
    if (rest.compare(second + 1, kResolve.size(), kResolve) != 0) return notFound();
    const std::string path = rest.substr(second + 1 + kResolve.size());
    const auto found = repos.find(repo);
    if (found == repos.end()) return notFound();
    const auto stored = found->second.find(path);
    if (stored == found->second.end()) return notFound();
    return Reply{200, stored->second.content, "application/octet-stream"};
  }
};

FakeModelHub::FakeModelHub() : state_(std::make_unique<State>()) {
  State* state = state_.get();
  // The ".*" pattern sends every GET path to this one lambda.
  state->server.Get(".*", [state](const httplib::Request& raw, httplib::Response& response) {
    Request request;
    request.target = raw.target;
    // The query is cut off before decoding, so path holds no query while target keeps the raw
    // request line.
    const std::string withoutQuery = raw.target.substr(0, raw.target.find('?'));
    request.path = percentDecode(withoutQuery);
    request.hasAuthorization = raw.has_header("Authorization");
    request.authorization = raw.get_header_value("Authorization");
    {
      std::lock_guard lock(state->mutex);
      // Each request is logged before it is answered, so requests that end in 404 or a custom
      // reply are counted too.
      state->requests.push_back(request);
    }
    const Reply reply = state->answer(request);
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    response.set_content(reply.body, reply.contentType);
  });
  // Binding to port 0 lets the system pick a free port, so several hubs can run at once.
  state->port = state->server.bind_to_any_port("127.0.0.1");
  if (state->port <= 0) throw std::runtime_error("FakeModelHub: could not bind a port on 127.0.0.1");
  state->thread = std::jthread([state] { state->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs; wait for it so the destructor can
  // always end the loop.
  while (!state->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeModelHub::~FakeModelHub() {
  // The constructor's wait for is_running guarantees that stop takes effect, so the join below
  // returns.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeModelHub::baseUrl() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

int FakeModelHub::port() const { return state_->port; }

void FakeModelHub::addFile(const std::string& repo, const std::string& path, std::string content,
                           std::optional<std::int64_t> listedSize) {
  std::lock_guard lock(state_->mutex);
  // Adding to an existing path replaces its content and listed size.
  state_->repos[repo][path] = StoredFile{std::move(content), listedSize};
}

void FakeModelHub::removeFile(const std::string& repo, const std::string& path) {
  std::lock_guard lock(state_->mutex);
  // operator[] creates the repository if it is missing, so afterwards its root listing answers 200
  // with an empty array instead of 401.
  state_->repos[repo].erase(path);
}

void FakeModelHub::addFolder(const std::string& repo, const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream state is checked after the whole read; reaching EOF counts as success. Unlike
    // publishFolder, no prefix is added.
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + entry.path().string());
    addFile(repo, std::filesystem::relative(entry.path(), folder).generic_string(), std::move(content));
  }
}

void FakeModelHub::setHandler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<FakeModelHub::Request> FakeModelHub::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the test can inspect the log while the server keeps appending to it.
  return state_->requests;
}

int FakeModelHub::requestCount(std::string_view prefix) const {
  std::lock_guard lock(state_->mutex);
  int count = 0;
  for (const Request& request : state_->requests) {
    // The prefix is matched against the decoded path without its query, not against the raw
    // target.
    if (request.path.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

void FakeModelHub::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace voxl::testing
