#pragma once
// Stateless speaker arithmetic: cosine distance, embedding quality checks, the
// join/refine decision under a set of thresholds, validated speaker creation,
// embedding blending, bounded raw-embedding lists, merging and averaging. They work
// only on the values passed in, never throw, and report refusals with a log line
// (category "SpeakerUtilities") and an absent, failed or infinite result.
//
//   float d = SpeakerUtilities::cosineDistance(a, b);   // 0 same direction ... 2 opposite
//   auto decision = SpeakerUtilities::shouldAssignSpeaker(d, 5.0f, AssignmentConfig::macOS());

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "speech/diarization/Speaker.h"

namespace VoxLattice {

struct AssignmentConfig {
  float maxDistanceForAssignment = 0.65f;  // join only strictly below this distance
  float maxDistanceForUpdate = 0.45f;      // refine only at or below this distance
  float minSpeakerDuration = 4.0f;         // seconds to create or refine a speaker
  float minSegmentDuration = 1.0f;         // seconds to join a speaker

  static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
  static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
  // The desktop preset (equal to macOS()).
  static AssignmentConfig current() { return macOS(); }

  friend bool operator==(const AssignmentConfig&, const AssignmentConfig&) = default;
};

struct AssignmentDecision {
  bool shouldAssign = false;
  bool shouldUpdate = false;
  float confidence = 0;  // 1 - distance
  std::string reason;
};

struct SpeakerCreationParams {
  std::string id;
  std::string name;
  float duration = 0;
  std::vector<float> embedding;
  Date createdAt;
  Date updatedAt;

  // An absent name becomes "Speaker <id>"; the embedding is stored as given.
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                        Date createdAt, Date updatedAt);
};

struct SpeakerCreationFailure {
  std::string reason;
};

using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration = 0;
  bool shouldRecalculate = false;
};

struct ClosestSpeaker {
  std::optional<Speaker> speaker;
  float distance;
};

struct RawEmbeddingAddition {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate;
};

struct RawEmbeddingRemoval {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate;
};

struct SpeakerMerge {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration;
  std::optional<std::vector<float>> newMainEmbedding;
};

namespace SpeakerUtilities {

// In [0, 2]; positive infinity (with a log line) for empty, unequal-length or
// zero-magnitude vectors. Vectors whose sums of squares are within 0.001 of 1 are
// compared by their plain dot product.
float cosineDistance(std::span<const float> a, std::span<const float> b);

// False (with a log line) when empty, when the norm is not above `minMagnitude`, or
// when an element is not finite.
bool validateEmbedding(std::span<const float> embedding, float minMagnitude);

AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);

// The first candidate at the strictly smallest finite distance.
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, std::span<const Speaker> candidates);

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config);

// normalise(alpha * normalise(current) + (1 - alpha) * normalise(new)).
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha);

// Appends a normalised entry to a copy of the list, first dropping its oldest entry
// when it holds `maxCapacity` (at least 1) or more.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list, const UUID& segmentId,
                                                    std::span<const float> embedding, Date timestamp,
                                                    std::int64_t maxCapacity);
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const UUID& segmentId);

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const UUID& segmentId, float alpha,
                                                            float minSegmentDuration);

// Both histories, the `maxCapacity` (not negative) latest, latest first, when longer.
SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                           const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                           std::int64_t maxCapacity);

// Normalised mean of the embeddings that have the first one's length.
std::optional<std::vector<float>> averageEmbeddings(std::span<const std::vector<float>> embeddings);

}  // namespace SpeakerUtilities
}  // namespace VoxLattice
