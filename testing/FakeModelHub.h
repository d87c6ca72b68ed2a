#pragma once
// A model hub on 127.0.0.1 for tests: it serves repository listings at
// "/api/models/<org>/<repo>/tree/main[/<folder>]" and files at
// "/<org>/<repo>/resolve/main/<path>", records every request, and lets a test
// answer any request its own way.
//
//   voxl::testing::FakeModelHub hub;
//   hub.addFile("Org/models", "Encoder.mlmodelc/coremldata.bin", "abc");
//   voxl::testing::FakeHubEnvironment env(hub);  // REGISTRY_URL and NO_PROXY
//
// Curl sends even loopback requests through a proxy named in the environment; tests
// that talk to the hub set their environment with FakeHubEnvironment.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxl::testing {

class FakeModelHub {
 public:
  struct Request {
    std::string target;         // as sent, percent escapes included
    std::string path;           // decoded, without the query
    std::string authorization;  // the Authorization header; empty when absent
    bool hasAuthorization = false;
  };

  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // Consulted first for every request; no value lets the hub answer as usual.
  using Handler = std::function<std::optional<Reply>(const Request&)>;

  FakeModelHub();
  ~FakeModelHub();
  FakeModelHub(const FakeModelHub&) = delete;
  FakeModelHub& operator=(const FakeModelHub&) = delete;

  // "http://127.0.0.1:<port>", no trailing slash.
  std::string baseUrl() const;
  int port() const;

  // Adds a file to `repo` ("Org/name"); the folders on its way appear in listings.
  // The listing gives `listedSize` as the size (the content's length by default; -1
  // leaves "size" out).
  void addFile(const std::string& repo, const std::string& path, std::string content,
               std::optional<std::int64_t> listedSize = std::nullopt);
  void removeFile(const std::string& repo, const std::string& path);
  // Adds every regular file under `folder` to `repo`, at its path relative to `folder`.
  void addFolder(const std::string& repo, const std::filesystem::path& folder);

  void setHandler(Handler handler);

  std::vector<Request> requests() const;
  // Requests whose decoded path starts with `prefix`.
  int requestCount(std::string_view prefix = "/") const;
  void clearRequests();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace voxl::testing
