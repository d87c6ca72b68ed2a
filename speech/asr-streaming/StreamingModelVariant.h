#pragma once
// The catalogue of the streaming recognition models: three chunk lengths of the Parakeet
// EOU model and two of the Nemotron model, each with its stable identifier, display name,
// repository, engine family and chunk size, and a factory for its engine.
//
//   auto variant = VoxLattice::StreamingModelVariant::fromRawValue("nemotron-560ms");
//   std::shared_ptr<VoxLattice::StreamingAsrManager> engine = variant->createManager();
//   engine->loadModels();

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/asr-streaming/NemotronChunkSize.h"
#include "speech/asr-streaming/StreamingAsrManager.h"
#include "speech/asr-streaming/StreamingChunkSize.h"
#include "speech/foundation/Repo.h"

namespace VoxLattice {

class StreamingModelVariant {
 public:
  enum Value { parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron560ms, nemotron1120ms };

  // The engine that runs a variant.
  enum class EngineFamily { parakeetEou, nemotron };
  // "parakeet-eou", "nemotron".
  static std::string_view rawValue(EngineFamily family);
  static std::optional<EngineFamily> engineFamilyFromRawValue(std::string_view raw);

  constexpr StreamingModelVariant(Value value) : value_(value) {}  // NOLINT: implicit, like an enumeration

  // The variant whose identifier is exactly `raw` (case-sensitive), else none.
  static std::optional<StreamingModelVariant> fromRawValue(std::string_view raw);
  // The five variants in declaration order.
  static const std::array<StreamingModelVariant, 5>& allCases();

  Value value() const { return value_; }
  // The stable identifier, e.g. "parakeet-eou-320ms".
  std::string_view rawValue() const;
  // E.g. "Parakeet EOU 120M (320ms)": the catalogue names the 320 ms model by its shift.
  std::string_view displayName() const;
  Repo repo() const;
  EngineFamily engineFamily() const;
  std::optional<StreamingChunkSize> eouChunkSize() const;
  std::optional<NemotronChunkSize> nemotronChunkSize() const;

  // A new engine of the variant's family, models not loaded: the EOU engine with the
  // variant's chunk size, a debounce of 1280 ms and no debug features, or the Nemotron
  // engine with the variant's chunk size. No configuration means the default one.
  std::shared_ptr<StreamingAsrManager> createManager(
      std::optional<platform::ml::MLModelConfiguration> configuration = std::nullopt) const;

  friend bool operator==(StreamingModelVariant a, StreamingModelVariant b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

}  // namespace VoxLattice
