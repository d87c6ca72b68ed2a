/*
 * Keeps each speaker's main embedding derived from a bounded history of unit-length segment
 * embeddings, and converts records to and from JSON. Constructors that take a span normalise it,
 * while the private Stored-tag constructors keep vectors as read, so fromJson does not renormalise
 * what toJson wrote. Every history edit (addRawEmbedding, removeRawEmbedding, mergeWith) ends in
 * recalculateMainEmbedding. updateMainEmbedding then blends the new observation over that
 * recomputed mean. SendableSpeaker copies the display fields and turns the text id into an
 * integer.
 */
#include "speech/diarization/Speaker.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "speech/diarization/VDSPOperations.h"
#include "speech/diarization/internal/EmbeddingHistory.h"
#include "speech/diarization/internal/JsonValues.h"
#include "speech/diarization/internal/SpeakerIds.h"

namespace VoxLattice {
namespace {

// Below this sum of squares an embedding carries no usable direction.
constexpr float kMinUsableSumOfSquares = 0.01f;

// json.at throws nlohmann's out_of_range for a missing key and type_error when the value is not an
// object, so every required key fails with a json exception.
const nlohmann::json& requireKey(const nlohmann::json& json, const char* key) { return json.at(key); }

std::string stringFromJson(const nlohmann::json& value) { return value.get<std::string>(); }

bool boolFromJson(const nlohmann::json& value) { return value.get<bool>(); }

std::int64_t integerFromJson(const nlohmann::json& value) {
  if (!value.is_number_integer()) {
    // Error id 302 is the one the library itself uses for type mismatches, so callers catch the
    // same exception family as for the other keys.
    throw nlohmann::json::type_error::create(302, std::string("type must be integer, but is ") + value.type_name(),
                                             &value);
  }
  return value.get<std::int64_t>();
}

}  // namespace

RawEmbedding::RawEmbedding(UUID segmentId, std::span<const float> embedding, Date timestamp)
    : segmentId_(segmentId), embedding_(VDSPOperations::l2Normalize(embedding)), timestamp_(timestamp) {}

// Used only by fromJson; this constructor leaves the vector unnormalised.
RawEmbedding::RawEmbedding(Stored, UUID segmentId, std::vector<float> embedding, Date timestamp)
    : segmentId_(segmentId), embedding_(std::move(embedding)), timestamp_(timestamp) {}

nlohmann::ordered_json RawEmbedding::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["segmentId"] = segmentId_.string();
  json["embedding"] = internal::jsonFloatArray(embedding_);
  json["timestamp"] = internal::secondsSinceReferenceDate(timestamp_);
  return json;
}

RawEmbedding RawEmbedding::fromJson(const nlohmann::json& json) {
  const std::string idText = stringFromJson(requireKey(json, "segmentId"));
  const auto segmentId = UUID::fromString(idText);
  if (!segmentId) throw std::invalid_argument("\"segmentId\" is not a UUID: " + idText);
  auto embedding = internal::floatArrayFromJson(requireKey(json, "embedding"));
  const Date timestamp = internal::dateFromJson(requireKey(json, "timestamp"));
  return RawEmbedding(Stored{}, *segmentId, std::move(embedding), timestamp);
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> nameValue, std::span<const float> embedding,
                 float durationValue, std::optional<Date> created, std::optional<Date> updated, bool permanent)
    : name(),
      currentEmbedding(VDSPOperations::l2Normalize(embedding)),
      duration(durationValue),
      isPermanent(permanent) {
  // The body, not the initializer list, sets id_ and name: id_ is declared after name and is
  // initialised last, so name could not be initialised from it. Reading the clock once gives equal
  // createdAt and updatedAt when both are absent.
  const Date now = std::chrono::system_clock::now();
  id_ = id ? std::move(*id) : UUID::random().string();
  name = nameValue ? std::move(*nameValue) : id_;
  createdAt = created.value_or(now);
  updatedAt = updated.value_or(now);
}

Speaker::Speaker(Stored, std::string id) : id_(std::move(id)) {}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
  // Also refuses a not-a-number sum.
  if (!(internal::sumOfSquares(entry.embedding()) > kMinUsableSumOfSquares)) return;
  // At 50 held entries one is dropped before the push, so the history stays at 50.
  if (rawEmbeddings.size() >= kMaxRawEmbeddings) internal::dropOldest(rawEmbeddings);
  rawEmbeddings.push_back(entry);
  recalculateMainEmbedding();
}

void Speaker::updateMainEmbedding(float segmentDuration, std::span<const float> embedding, const UUID& segmentId,
                                  float alpha) {
  // Checked on the raw input before anything else, so a rejected embedding leaves history,
  // duration, updatedAt and updateCount all untouched; the negated comparison also refuses NaN.
  if (!(internal::sumOfSquares(embedding) > kMinUsableSumOfSquares)) return;
  const std::vector<float> unit = VDSPOperations::l2Normalize(embedding);
  // addRawEmbedding recomputes currentEmbedding as the mean of the history, which already includes
  // this observation, and the blend below starts from that mean.
  addRawEmbedding(RawEmbedding(segmentId, unit, std::chrono::system_clock::now()));
  // When the main embedding has another length the blend is skipped, yet the history, duration and
  // count still change.
  if (currentEmbedding.size() == unit.size()) {
    std::vector<float> blended(unit.size());
    // With alpha 0.9, a main component of 0.5 and a new one of 0.1 give 0.45 + 0.01 = 0.46 before
    // renormalising.
    for (size_t i = 0; i < unit.size(); ++i) blended[i] = alpha * currentEmbedding[i] + (1 - alpha) * unit[i];
    currentEmbedding = VDSPOperations::l2Normalize(blended);
  }
  duration += segmentDuration;
  updatedAt = std::chrono::system_clock::now();
  updateCount += 1;
}

// Only the first entry with that segment id goes; when none matches nothing is recomputed and the
// result is empty.
std::optional<RawEmbedding> Speaker::removeRawEmbedding(const UUID& segmentId) {
  for (auto it = rawEmbeddings.begin(); it != rawEmbeddings.end(); ++it) {
    if (it->segmentId() != segmentId) continue;
    RawEmbedding removed = *it;
    rawEmbeddings.erase(it);
    recalculateMainEmbedding();
    return removed;
  }
  return std::nullopt;
}

void Speaker::recalculateMainEmbedding() {
  auto mean = internal::normalisedMean(std::span<const RawEmbedding>(rawEmbeddings));
  // An empty history yields no mean, so the existing main embedding and updatedAt are kept.
  if (!mean) return;
  currentEmbedding = std::move(*mean);
  updatedAt = std::chrono::system_clock::now();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  std::vector<RawEmbedding> history = rawEmbeddings;
  history.insert(history.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
  // Own entries come before the other record's, then the history is cut to kMaxRawEmbeddings.
  internal::keepLatest(history, kMaxRawEmbeddings);
  rawEmbeddings = std::move(history);
  duration += other.duration;
  if (keepName) name = *keepName;
  recalculateMainEmbedding();
  // Set here as well because recalculateMainEmbedding leaves updatedAt alone when the merged
  // history is empty.
  updatedAt = std::chrono::system_clock::now();
  updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

nlohmann::ordered_json Speaker::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = id_;
  json["name"] = name;
  json["currentEmbedding"] = internal::jsonFloatArray(currentEmbedding);
  json["duration"] = internal::jsonFloat(duration);
  json["createdAt"] = internal::secondsSinceReferenceDate(createdAt);
  json["updatedAt"] = internal::secondsSinceReferenceDate(updatedAt);
  // Written as a JSON integer, the only form integerFromJson accepts back.
  json["updateCount"] = updateCount;
  auto history = nlohmann::ordered_json::array();
  for (const auto& entry : rawEmbeddings) history.push_back(entry.toJson());
  json["rawEmbeddings"] = std::move(history);
  json["isPermanent"] = isPermanent;
  return json;
}

Speaker Speaker::fromJson(const nlohmann::json& json) {
  // The Stored constructor fills only the id; every other field is then read in turn, and any
  // throw abandons the whole record.
  Speaker speaker(Stored{}, stringFromJson(requireKey(json, "id")));
  speaker.name = stringFromJson(requireKey(json, "name"));
  speaker.currentEmbedding = internal::floatArrayFromJson(requireKey(json, "currentEmbedding"));
  speaker.duration = internal::floatFromJson(requireKey(json, "duration"));
  speaker.createdAt = internal::dateFromJson(requireKey(json, "createdAt"));
  speaker.updatedAt = internal::dateFromJson(requireKey(json, "updatedAt"));
  speaker.updateCount = integerFromJson(requireKey(json, "updateCount"));
  const auto& history = requireKey(json, "rawEmbeddings");
  // Iterating a non-array value would still yield elements (an object's values, or a scalar
  // itself), so the shape is checked first.
  if (!history.is_array()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + history.type_name(),
                                             &history);
  }
  for (const auto& entry : history) speaker.rawEmbeddings.push_back(RawEmbedding::fromJson(entry));
  speaker.isPermanent = boolFromJson(requireKey(json, "isPermanent"));
  return speaker;
}

SendableSpeaker::SendableSpeaker(std::int64_t idValue, std::string nameValue, float durationValue,
                                 std::vector<float> embedding, Date created, Date updated)
    : id(idValue),
      name(std::move(nameValue)),
      duration(durationValue),
      mainEmbedding(std::move(embedding)),
      createdAt(created),
      updatedAt(updated) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : name(speaker.name),
      duration(speaker.duration),
      mainEmbedding(speaker.currentEmbedding),
      createdAt(speaker.createdAt),
      updatedAt(speaker.updatedAt) {
  if (auto numeric = internal::numericSpeakerId(speaker.id())) {
    id = *numeric;
  } else {
    // Any non-negative hash will do; the top bit is cleared.
    id = static_cast<std::int64_t>(std::hash<std::string>{}(speaker.id()) & 0x7FFF'FFFF'FFFF'FFFFull);
  }
}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace VoxLattice
