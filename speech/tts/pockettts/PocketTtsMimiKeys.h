#pragma once
// The names of the streaming Mimi decoder: which output carries a frame of audio
// [1, 1, 1920], which output feeds each state input on the next frame, and the shape of
// every input but "latent". A state input is served by the output of its own name, else
// by an unused output of its shape (outputs of one shape taken by their trailing number).
//
//   auto keys = PocketTtsMimiKeys::discover(*mimiDecoder);
//   for (const auto& [input, output] : keys.stateMapping) state[input] = out.multiArray(output);

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelDescription.h"

namespace VoxLattice {

struct PocketTtsMimiKeys {
  class DiscoveryError : public std::runtime_error {
   public:
    enum class Kind { unmatchedStateInput, missingAudioOutput };

    static DiscoveryError unmatchedStateInput(const std::string& name, const std::vector<std::int64_t>& shape);
    static DiscoveryError missingAudioOutput();

    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

   private:
    DiscoveryError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
  };

  // The decoder's state inputs, in the order of stateMapping.
  static const std::vector<std::string>& stateNames();

  std::string audioOutput;
  std::vector<std::pair<std::string, std::string>> stateMapping;  // (input, output), in stateNames() order
  std::map<std::string, std::vector<std::int64_t>> stateShapes;   // every shaped input but "latent"

  bool operator==(const PocketTtsMimiKeys&) const = default;

  // Throws DiscoveryError.
  static PocketTtsMimiKeys discover(const platform::ml::MLModel& model);
  static PocketTtsMimiKeys discover(const platform::ml::MLModelDescription& description);
};

}  // namespace VoxLattice
