/*
 * Finds the output names of a step model by matching each output's multi-array shape against four
 * fixed shapes. Cache and position names are then ordered by a number parsed from each name. The
 * counts are checked against the expected layer count, and for flowlm the transformer and
 * end-of-speech outputs must be present. Failures are thrown as DiscoveryError, and each message
 * names the model. Name parsing and tie-breaking use the internal Unicode helpers.
 */
#include "speech/tts/pockettts/PocketTtsLayerKeys.h"

#include <algorithm>
#include <limits>

#include "speech/tts/pockettts/internal/UnicodeText.h"

namespace VoxLattice {
namespace {

using Shape = std::vector<std::int64_t>;
// Shapes are compared as whole vectors. An output whose shape matches none of these four is
// ignored.
const Shape kCacheShape{2, 1, 512, 16, 64};
const Shape kPositionShape{1};
const Shape kTransformerShape{1, 1, 1024};
const Shape kEosShape{1, 1, 1};

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

using DiscoveryError = PocketTtsLayerKeys::DiscoveryError;

DiscoveryError DiscoveryError::shapeMismatch(const std::string& modelName, int expectedLayers, int actualCaches) {
  return {Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                   std::to_string(expectedLayers) + " cache outputs, found " +
                                   std::to_string(actualCaches)};
}

// This is thrown only after the cache count already equals expectedLayers, so cacheCount equals
// that value in the message.
DiscoveryError DiscoveryError::positionMismatch(const std::string& modelName, int cacheCount, int positionCount) {
  return {Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) +
                                      " cache outputs but " + std::to_string(positionCount) + " position outputs"};
}

DiscoveryError DiscoveryError::missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos) {
  return {Kind::missingFlowLMOutputs, "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                                          flag(hasTransformer) + ", eos=" + flag(hasEos) + ")"};
}

// Scans backwards over numeric code points, then requires every one of them to be an ASCII digit.
// A trailing numeric non-ASCII scalar makes the whole result absent rather than being skipped. For
// example, "x007" starts at index 1 and accumulates 0, 0, 7 to give 7.
std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
  const std::vector<char32_t> chars = internal::scalars(name);
  std::size_t start = chars.size();
  while (start > 0 && internal::isNumeric(chars[start - 1])) --start;
  // With no trailing numeric run ("pos" or an empty name) the result is absent.
  if (start == chars.size()) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = start; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c < U'0' || c > U'9') return std::nullopt;
    const auto digit = static_cast<std::int64_t>(c - U'0');
    // This overflow test runs before multiplying. At the last digit of "9223372036854775807",
    // value 922337203685477580 is not above (max - 7) / 10, so it fits. With 8 instead, (max - 8)
    // / 10 is one less, so the result is absent.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Only the text between the prefix and the next underscore is parsed. Integer division maps
// "new_cache_3_k" to 1, and maps both "new_cache_9_x" and "new_cache_10_x" to 4.
std::optional<std::int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
  constexpr std::string_view kPrefix = "new_cache_";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const std::size_t underscore = rest.find('_');
  // "new_cache_5" has no underscore after its number, so it gets no index and sorts with the
  // absent keys.
  if (underscore == std::string_view::npos) return std::nullopt;
  const auto n = internal::parseSignedDecimal(rest.substr(0, underscore));
  if (!n) return std::nullopt;
  return (*n - 1) / 2;
}

void PocketTtsLayerKeys::sortByKey(std::vector<std::string>& names,
                                   std::optional<std::int64_t> (*key)(std::string_view name)) {
  struct Entry {
    std::int64_t key;
    std::string normalized;
    std::string name;
  };
  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    // Elements of a braced list are evaluated left to right, so key and nfc both read the name
    // before it is moved. An absent key becomes INT64_MAX and sorts after every real key.
    entries.push_back(
        {key(name).value_or(std::numeric_limits<std::int64_t>::max()), internal::nfc(name), std::move(name)});
  }
  // Ties on key are broken by byte order of the NFC form. stable_sort keeps the input order of
  // names whose NFC forms are also equal.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.normalized < b.normalized;
  });
  // The vector is refilled with the same names in sorted order.
  names.clear();
  for (Entry& entry : entries) names.push_back(std::move(entry.name));
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ml::MLModel& model, ModelKind kind, int expectedLayers,
                                                const std::string& modelName) {
  return discover(model.modelDescription(), kind, expectedLayers, modelName);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ml::MLModelDescription& description, ModelKind kind,
                                                int expectedLayers, const std::string& modelName) {
  PocketTtsLayerKeys keys;
  std::optional<std::string> transformer;
  std::optional<std::string> eos;
  // Classification looks at shape only; names are read later by the sort. Outputs without a
  // multi-array constraint, such as string features, are skipped.
  for (const platform::ml::MLFeatureDescription& output : description.outputDescriptions()) {
    if (!output.multiArrayConstraint) continue;
    const Shape& shape = output.multiArrayConstraint->shape;
    if (shape == kCacheShape) {
      keys.cacheKeys.push_back(output.name);
    } else if (shape == kPositionShape) {
      keys.positionKeys.push_back(output.name);
    } else if (shape == kTransformerShape) {
      // If several outputs share the transformer or end-of-speech shape, the last one wins.
      transformer = output.name;
    } else if (shape == kEosShape) {
      eos = output.name;
    }
  }
  sortByKey(keys.cacheKeys, &PocketTtsLayerKeys::cacheLayerIndex);
  sortByKey(keys.positionKeys, &PocketTtsLayerKeys::trailingNumber);
  const auto caches = static_cast<int>(keys.cacheKeys.size());
  const auto positions = static_cast<int>(keys.positionKeys.size());
  // Caches are checked before positions, so a model wrong on both reports the cache mismatch.
  if (caches != expectedLayers) throw DiscoveryError::shapeMismatch(modelName, expectedLayers, caches);
  if (positions != expectedLayers) throw DiscoveryError::positionMismatch(modelName, caches, positions);
  // For a cond model any transformer or end-of-speech outputs found are dropped, and both fields
  // stay absent.
  if (kind == ModelKind::flowlm) {
    if (!transformer || !eos)
      throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
    keys.transformerOut = std::move(transformer);
    keys.eosLogit = std::move(eos);
  }
  return keys;
}

}  // namespace VoxLattice
