#pragma once
// One known voice of the speaker database: id, display name, a unit-length main
// embedding, the speech time heard so far, and a bounded history of the segment
// embeddings the voice was built from. The record keeps the main embedding
// consistent with that history.
//
//   Speaker speaker("1", "Speaker 1", embedding, 3.0f);
//   speaker.updateMainEmbedding(2.0f, next, UUID::random(), 0.9f);  // blends, +2 s
//   nlohmann::ordered_json json = speaker.toJson();
//   Speaker copy = Speaker::fromJson(json);
//
// Dates are system-clock time points; in JSON they are seconds since
// 2001-01-01 00:00:00 UTC.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/foundation/UUID.h"

namespace VoxLattice {

using Date = std::chrono::system_clock::time_point;

// One segment embedding of a speaker's history, stored at unit length.
class RawEmbedding {
 public:
  // Normalises the embedding to unit length.
  RawEmbedding(UUID segmentId, std::span<const float> embedding, Date timestamp);

  const UUID& segmentId() const { return segmentId_; }
  const std::vector<float>& embedding() const { return embedding_; }
  Date timestamp() const { return timestamp_; }

  // {"segmentId": "<UUID>", "embedding": [...], "timestamp": <seconds since 2001>}
  nlohmann::ordered_json toJson() const;
  // Stores the values as read (no normalisation). Throws nlohmann::json::exception for
  // a missing key or a wrongly typed value, std::invalid_argument for a malformed
  // UUID and std::out_of_range for a date the clock cannot hold.
  static RawEmbedding fromJson(const nlohmann::json& json);

  friend bool operator==(const RawEmbedding&, const RawEmbedding&) = default;

 private:
  struct Stored {};
  RawEmbedding(Stored, UUID segmentId, std::vector<float> embedding, Date timestamp);

  UUID segmentId_;
  std::vector<float> embedding_;
  Date timestamp_;
};

// How the speaker database treats a preloaded speaker whose id is already stored.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

struct SendableSpeaker;

class Speaker {
 public:
  // The most history entries the record's own operations keep.
  static constexpr std::size_t kMaxRawEmbeddings = 50;

  // An absent id becomes a fresh random UUID text, an absent name the id, absent dates
  // now. The embedding is normalised to unit length.
  Speaker(std::optional<std::string> id, std::optional<std::string> name, std::span<const float> currentEmbedding,
          float duration = 0, std::optional<Date> createdAt = std::nullopt,
          std::optional<Date> updatedAt = std::nullopt, bool isPermanent = false);

  const std::string& id() const { return id_; }

  std::string name;
  std::vector<float> currentEmbedding;
  float duration = 0;  // seconds of speech attributed to the speaker
  Date createdAt;
  Date updatedAt;  // last change of the main embedding, duration or history
  std::int64_t updateCount = 1;
  std::vector<RawEmbedding> rawEmbeddings;  // history, oldest first until a merge
  bool isPermanent = false;                 // protected from removal and merging

  // Appends an entry (ignored when its sum of squares is 0.01 or less), first dropping
  // the oldest entry by timestamp when 50 or more are held, then recomputes the main
  // embedding.
  void addRawEmbedding(const RawEmbedding& entry);
  // Adds the observation to the history and blends it in:
  // main = normalise(alpha * mean-of-history + (1 - alpha) * new). Adds the duration and
  // one update. An embedding too weak to use changes nothing.
  void updateMainEmbedding(float duration, std::span<const float> embedding, const UUID& segmentId, float alpha);
  // Removes the first entry of that segment and recomputes the main embedding.
  std::optional<RawEmbedding> removeRawEmbedding(const UUID& segmentId);
  // Main embedding = normalised mean of the history entries that have the first
  // entry's length; nothing changes for an empty history.
  void recalculateMainEmbedding();
  // Absorbs another record: both histories (the 50 latest, latest first, when there are
  // more), both durations and update counts; `keepName` replaces the name when given.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

  SendableSpeaker toSendable() const;

  // The nine keys "id", "name", "currentEmbedding", "duration", "createdAt",
  // "updatedAt", "updateCount", "rawEmbeddings", "isPermanent", in that order.
  nlohmann::ordered_json toJson() const;
  // Requires every key; stores values as read (no normalisation, no history bound).
  // Throws as RawEmbedding::fromJson does.
  static Speaker fromJson(const nlohmann::json& json);

  // Records are equal when their ids are.
  friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

 private:
  struct Stored {};
  explicit Speaker(Stored, std::string id);

  std::string id_;
};

// An immutable snapshot of a speaker for other threads, with an integer id.
struct SendableSpeaker {
  std::int64_t id = 0;
  std::string name;
  float duration = 0;
  std::vector<float> mainEmbedding;
  Date createdAt;
  Date updatedAt;

  SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding, Date createdAt,
                  Date updatedAt);
  // The id is the speaker's id when that is a decimal 64-bit integer, otherwise a
  // non-negative hash of it.
  explicit SendableSpeaker(const Speaker& speaker);

  // The name, or "Speaker #<id>" when the name is empty.
  std::string label() const;

  friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
    return a.id == b.id && a.name == b.name;
  }
};

}  // namespace VoxLattice

template <>
struct std::hash<VoxLattice::Speaker> {
  size_t operator()(const VoxLattice::Speaker& speaker) const noexcept {
    return std::hash<std::string>{}(speaker.id());
  }
};

template <>
struct std::hash<VoxLattice::SendableSpeaker> {
  size_t operator()(const VoxLattice::SendableSpeaker& speaker) const noexcept {
    return std::hash<std::int64_t>{}(speaker.id);
  }
};
