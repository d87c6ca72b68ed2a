#pragma once
// Where the model hub is: its base address (a program-set override, the environment,
// or the public hub), the listing and download addresses built from it, and the
// download session's proxies from the proxy environment. Opens no connection.
//
//   auto url = VoxLattice::ModelRegistry::resolveModel("Orvellan/silero-vad-coreml", "config.json");
//   // "https://huggingface.co/Orvellan/silero-vad-coreml/resolve/main/config.json"
//
// The builders put the repository and path in exactly as given: no slash is added or
// removed and nothing is percent-encoded (callers encode file paths themselves).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/net/ProxySettings.h"
#include "platform/net/Url.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class ModelRegistry {
 public:
  class Error : public std::runtime_error {
   public:
    enum class Kind { invalidURL };

    // "Invalid URL construction: " + the whole text that is no URL.
    static Error invalidURL(const std::string& text);

    Kind kind() const { return kind_; }
    const std::string& url() const { return url_; }

   private:
    Error(Kind kind, const std::string& message, std::string url)
        : std::runtime_error(message), kind_(kind), url_(std::move(url)) {}

    Kind kind_;
    std::string url_;
  };

  // The public hub's https origin, without a trailing slash.
  static constexpr std::string_view kPublicHubBaseURL = "https://huggingface.co";

  ModelRegistry() = delete;

  // The override once one was set; else $REGISTRY_URL when set (even empty); else
  // $MODEL_REGISTRY_URL when set; else the public hub. The environment is read afresh
  // on every call.
  static std::string baseURL();
  // Stores the override; it wins over the environment for the rest of the process.
  static void setBaseURL(std::string value);

  // base + "/api/models/" + repo + "/" + path
  static platform::net::Url apiModels(std::string_view repo, std::string_view path);
  // base + "/api/datasets/" + repo + "/" + path
  static platform::net::Url apiDatasets(std::string_view repo, std::string_view path);
  // base + "/" + repo + "/resolve/main/" + path
  static platform::net::Url resolveModel(std::string_view repo, std::string_view path);
  // base + "/datasets/" + repo + "/resolve/main/" + path
  static platform::net::Url resolveDataset(std::string_view repo, std::string_view path);
  // base + "/datasets/" + repo + "/resolve/main", unchecked.
  static std::string resolveDatasetBase(std::string_view repo);

  // The proxies named by $https_proxy (for https requests) and $http_proxy (for http
  // requests), each "scheme://host:port"; nothing when neither gives a usable value.
  // A value without a host or an explicit port is logged (credentials hidden) and
  // ignored.
  static std::optional<platform::net::ProxySettings> configureProxySettings();

  static const AppLogger& logger();

 private:
  static platform::net::Url makeURL(std::string text);
  static void parseProxyURL(const std::string& value, std::string_view type, platform::net::ProxySettings& into);
};

}  // namespace VoxLattice
