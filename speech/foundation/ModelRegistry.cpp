#include "speech/foundation/ModelRegistry.h"

#include <cstdlib>
#include <mutex>

namespace VoxLattice {
namespace {

// The override is set by the program before its first hub access and only read
// afterwards; the mutex keeps a late write from racing a reader all the same.
struct Override {
  std::mutex mutex;
  std::optional<std::string> value;
};

Override& storedOverride() {
  static Override instance;
  return instance;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

ModelRegistry::Error ModelRegistry::Error::invalidURL(const std::string& text) {
  return Error(Kind::invalidURL, "Invalid URL construction: " + text, text);
}

std::string ModelRegistry::baseURL() {
  {
    Override& stored = storedOverride();
    std::lock_guard lock(stored.mutex);
    if (stored.value) return *stored.value;
  }
  if (auto value = environment("REGISTRY_URL")) return *value;
  if (auto value = environment("MODEL_REGISTRY_URL")) return *value;
  return std::string(kPublicHubBaseURL);
}

void ModelRegistry::setBaseURL(std::string value) {
  Override& stored = storedOverride();
  std::lock_guard lock(stored.mutex);
  stored.value = std::move(value);
}

platform::net::Url ModelRegistry::makeURL(std::string text) {
  std::optional<platform::net::Url> url = platform::net::Url::parse(text);
  if (!url) throw Error::invalidURL(text);
  return *url;
}

platform::net::Url ModelRegistry::apiModels(std::string_view repo, std::string_view path) {
  return makeURL(baseURL() + "/api/models/" + std::string(repo) + "/" + std::string(path));
}

platform::net::Url ModelRegistry::apiDatasets(std::string_view repo, std::string_view path) {
  return makeURL(baseURL() + "/api/datasets/" + std::string(repo) + "/" + std::string(path));
}

platform::net::Url ModelRegistry::resolveModel(std::string_view repo, std::string_view path) {
  return makeURL(baseURL() + "/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

platform::net::Url ModelRegistry::resolveDataset(std::string_view repo, std::string_view path) {
  return makeURL(baseURL() + "/datasets/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

std::string ModelRegistry::resolveDatasetBase(std::string_view repo) {
  return baseURL() + "/datasets/" + std::string(repo) + "/resolve/main";
}

std::optional<platform::net::ProxySettings> ModelRegistry::configureProxySettings() {
  platform::net::ProxySettings settings;
  // Only the lower-case names are read, as most command-line tools do.
  if (auto value = environment("https_proxy")) parseProxyURL(*value, "HTTPS", settings);
  if (auto value = environment("http_proxy")) parseProxyURL(*value, "HTTP", settings);
  if (!settings.https && !settings.http) return std::nullopt;
  return settings;
}

void ModelRegistry::parseProxyURL(const std::string& value, std::string_view type, platform::net::ProxySettings& into) {
  const std::optional<platform::net::Url> url = platform::net::Url::parse(value);
  if (!url || url->host().empty() || !url->port()) {
    // The value may carry a user name and password: never write those to the log.
    logger().warning("Invalid " + std::string(type) + " proxy URL: " + platform::net::redactUserInfo(value));
    return;
  }
  std::optional<platform::net::ProxyEndpoint>* slot = nullptr;
  if (type == "HTTPS") {
    slot = &into.https;
  } else if (type == "HTTP") {
    slot = &into.http;
  } else {
    return;
  }
  logger().info("Configured " + std::string(type) + " proxy: " + url->host() + ":" + std::to_string(*url->port()));
  *slot = platform::net::ProxyEndpoint{url->host(), *url->port()};
}

const AppLogger& ModelRegistry::logger() {
  static const AppLogger instance("ModelRegistry");
  return instance;
}

}  // namespace VoxLattice
