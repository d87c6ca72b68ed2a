/*
 * Maps each StreamingModelVariant value to a fixed catalogue row and answers every per-variant
 * query by reading that row. Parsing compares exact strings, walking allCases for variants or the
 * two families for engine families. createManager chooses the engine class from the row's family
 * and passes it the row's chunk size and the given configuration, or a default-constructed one if
 * none is given.
 */
#include "speech/asr-streaming/StreamingModelVariant.h"

#include "speech/asr-streaming/StreamingEouAsrManager.h"
#include "speech/asr-streaming/StreamingNemotronAsrManager.h"

namespace VoxLattice {

namespace {

// One catalogue row. Exactly one of the two chunk sizes is set, the one that matches family, and
// createManager relies on that.
struct Entry {
  std::string_view rawValue;
  std::string_view displayName;
  Repo repo;
  StreamingModelVariant::EngineFamily family;
  std::optional<StreamingChunkSize> eouChunkSize;
  std::optional<NemotronChunkSize> nemotronChunkSize;
};

// Indexes the table with the enumerator's integer value, so kEntries must list rows in the same
// order as the Value enumerators. For example, nemotron560ms is 3 and selects the fourth row; if
// the enumeration were reordered, this would return another model's data.
const Entry& entry(StreamingModelVariant::Value value) {
  using Family = StreamingModelVariant::EngineFamily;
  // Built once on first use. The string_views point at string literals, so they stay valid for
  // callers indefinitely.
  static const Entry kEntries[] = {
      {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160, Family::parakeetEou,
       StreamingChunkSize::ms160, std::nullopt},
      {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320, Family::parakeetEou,
       StreamingChunkSize::ms320, std::nullopt},
      {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280, Family::parakeetEou,
       StreamingChunkSize::ms1280, std::nullopt},
      {"nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, Family::nemotron, std::nullopt,
       NemotronChunkSize::ms560},
      {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120, Family::nemotron, std::nullopt,
       NemotronChunkSize::ms1120},
  };
  return kEntries[static_cast<int>(value)];
}

}  // namespace

std::string_view StreamingModelVariant::rawValue(EngineFamily family) {
  // Any value other than parakeetEou maps to "nemotron".
  return family == EngineFamily::parakeetEou ? "parakeet-eou" : "nemotron";
}

std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::engineFamilyFromRawValue(
    std::string_view raw) {
  // Linear search over the two families. Matching is exact and case-sensitive, so "Nemotron"
  // yields none.
  for (const EngineFamily family : {EngineFamily::parakeetEou, EngineFamily::nemotron})
    if (rawValue(family) == raw) return family;
  return std::nullopt;
}

const std::array<StreamingModelVariant, 5>& StreamingModelVariant::allCases() {
  static const std::array<StreamingModelVariant, 5> kAll = {parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms,
                                                            nemotron560ms, nemotron1120ms};
  return kAll;
}

std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view raw) {
  // Compares against each variant's identifier in allCases order; an empty or padded string
  // matches none.
  for (const StreamingModelVariant variant : allCases())
    if (variant.rawValue() == raw) return variant;
  return std::nullopt;
}

std::string_view StreamingModelVariant::rawValue() const { return entry(value_).rawValue; }
std::string_view StreamingModelVariant::displayName() const { return entry(value_).displayName; }
Repo StreamingModelVariant::repo() const { return entry(value_).repo; }
StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const { return entry(value_).family; }
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const { return entry(value_).eouChunkSize; }
std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
  return entry(value_).nemotronChunkSize;
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::optional<platform::ml::MLModelConfiguration> configuration) const {
  const platform::ml::MLModelConfiguration config = configuration.value_or(platform::ml::MLModelConfiguration{});
  const Entry& e = entry(value_);
  // Parakeet rows always carry eouChunkSize, so this dereference holds. The Nemotron engine
  // receives its optional size unchanged.
  if (e.family == EngineFamily::parakeetEou)
    return std::make_shared<StreamingEouAsrManager>(config, *e.eouChunkSize, 1280, false);
  return std::make_shared<StreamingNemotronAsrManager>(config, e.nemotronChunkSize);
}

}  // namespace VoxLattice
