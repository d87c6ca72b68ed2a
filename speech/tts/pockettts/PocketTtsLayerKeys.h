#pragma once
// The output names of a PocketTTS step model (cond_step or flowlm_step), found by shape:
// each layer's new key-value cache [2, 1, 512, 16, 64] and new position [1], and for
// flowlm_step the transformer state [1, 1, 1024] and the end-of-speech logit [1, 1, 1].
// Caches are ordered by the number after "new_cache_", positions by their trailing
// number.
//
//   auto keys = PocketTtsLayerKeys::discover(*flowlm, PocketTtsLayerKeys::ModelKind::flowlm, 6, "flowlm_step");
//   out.multiArray(keys.cacheKeys[2]);  // layer 2's new cache

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelDescription.h"

namespace VoxLattice {

struct PocketTtsLayerKeys {
  enum class ModelKind { cond, flowlm };

  class DiscoveryError : public std::runtime_error {
   public:
    enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };

    static DiscoveryError shapeMismatch(const std::string& modelName, int expectedLayers, int actualCaches);
    static DiscoveryError positionMismatch(const std::string& modelName, int cacheCount, int positionCount);
    static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos);

    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

   private:
    DiscoveryError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
  };

  std::vector<std::string> cacheKeys;         // element i: layer i's new cache
  std::vector<std::string> positionKeys;      // element i: layer i's new position
  std::optional<std::string> transformerOut;  // flowlm_step only
  std::optional<std::string> eosLogit;        // flowlm_step only

  bool operator==(const PocketTtsLayerKeys&) const = default;

  // Throws DiscoveryError.
  static PocketTtsLayerKeys discover(const platform::ml::MLModel& model, ModelKind kind, int expectedLayers,
                                     const std::string& modelName);
  static PocketTtsLayerKeys discover(const platform::ml::MLModelDescription& description, ModelKind kind,
                                     int expectedLayers, const std::string& modelName);

  // The value of the name's trailing run of numeric characters when it is made of ASCII
  // digits and fits a signed 64-bit integer ("position_007" gives 7); absent otherwise.
  static std::optional<std::int64_t> trailingNumber(std::string_view name);

  // Orders names stably by a key (absent keys last), equal keys by the NFC form.
  static void sortByKey(std::vector<std::string>& names, std::optional<std::int64_t> (*key)(std::string_view name));

 private:
  // "new_cache_<n>_..." gives (n - 1) / 2; absent for any other name.
  static std::optional<std::int64_t> cacheLayerIndex(std::string_view name);
};

}  // namespace VoxLattice
