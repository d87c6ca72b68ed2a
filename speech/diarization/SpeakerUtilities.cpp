/*
 * Provides the stateless arithmetic and checks behind speaker diarization: cosine distance,
 * embedding quality checks, the assign-and-update decision for a segment, speaker creation,
 * embedding blending, and the bounded history of raw embeddings per speaker. No function changes
 * its inputs. The history helpers copy the given list, change the copy, and return it with a flag
 * telling the caller whether the main embedding should be recomputed. Creation and segment updates
 * store embeddings at unit length, which lets cosineDistance skip the square roots for them.
 * Failures are logged through one logger and returned as infinity, nullopt or a failure value.
 */
#include "speech/diarization/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/diarization/VDSPOperations.h"
#include "speech/diarization/internal/EmbeddingHistory.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/NumberText.h"

namespace VoxLattice {
namespace {

// The distance returned for any pair that cannot be compared; it exceeds every finite threshold.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Every quality check of this file accepts norms above this.
constexpr float kMinEmbeddingMagnitude = 0.1f;
// A fixed history bound used by updateSpeakerWithSegment, whereas addRawEmbedding and
// mergeSpeakers take their bound from the caller.
constexpr std::size_t kSegmentHistoryCapacity = 50;

// A function-local static, so the logger is built on first use.
const AppLogger& logger() {
  static const AppLogger instance("SpeakerUtilities");
  return instance;
}

}  // namespace

SpeakerCreationParams::SpeakerCreationParams(std::string idValue, std::optional<std::string> nameValue,
                                             float durationValue, std::vector<float> embeddingValue, Date created,
                                             Date updated)
    : id(std::move(idValue)),
      duration(durationValue),
      embedding(std::move(embeddingValue)),
      createdAt(created),
      updatedAt(updated) {
  // Uses the member id, already initialised, because idValue has been moved from by now; a missing
  // name becomes, for example, "Speaker 7".
  name = nameValue ? std::move(*nameValue) : "Speaker " + id;
}

namespace SpeakerUtilities {

// Returns 1 minus the cosine similarity: 0 for the same direction, 1 for orthogonal vectors, 2 for
// opposite ones. Empty input, mismatched sizes or a zero-length vector give infinity.
float cosineDistance(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || b.empty() || a.size() != b.size()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return kInfinity;
  }
  float dot = 0, sa = 0, sb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  // The negated form also rejects NaN sums.
  if (!(sa > 0) || !(sb > 0)) {
    logger().warning("Zero magnitude embedding detected");
    return kInfinity;
  }
  // Stored embeddings have unit length; they skip the square roots and the division.
  const bool unitVectors = std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f;
  const float similarity = unitVectors ? dot : dot / (std::sqrt(sa) * std::sqrt(sb));
  if (std::isnan(similarity)) return kInfinity;  // infinite elements: not comparable
  // Rounding can push the similarity past ±1; these clamps keep the result within 0..2, so a
  // similarity of 1.0000001 gives 0 rather than a small negative distance.
  if (similarity <= -1) return 2;
  return 1 - std::min(similarity, 1.0f);
}

// Accepts only a non-empty embedding whose norm is strictly above minMagnitude and whose elements
// are all finite; a norm equal to the minimum fails.
bool validateEmbedding(std::span<const float> embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  const float magnitude = std::sqrt(internal::sumOfSquares(embedding));
  // Negated so that a NaN magnitude fails as well.
  if (!(magnitude > minMagnitude)) {
    logger().warning("Low magnitude embedding: " + shortestNumberText(magnitude));
    return false;
  }
  for (float v : embedding) {
    if (!std::isfinite(v)) {
      logger().error("Embedding contains NaN or Inf");
      return false;
    }
  }
  return true;
}

// Distances below 0.2 always assign, whatever the duration, and update only for segments of at
// least minSpeakerDuration. Otherwise a segment must be closer than maxDistanceForAssignment and
// at least minSegmentDuration long, and it updates only if it is also long enough for a speaker
// and within maxDistanceForUpdate. Confidence is 1 - distance, so it turns negative beyond
// distance 1.
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
  const float confidence = 1 - distance;
  if (distance < 0.2f) {
    return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
  }
  if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
    return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
            "Sufficient confidence and duration"};
  }
  // A segment close enough but too short gets its own reason, which separates it from a distance
  // miss.
  if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
  return {false, false, confidence, "Distance too far"};
}

// The strict comparison keeps the first of equally close candidates, and a candidate at infinite
// distance is never chosen. An empty list, or one where nothing is comparable, therefore gives no
// speaker and infinity. The chosen speaker is returned by value.
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, std::span<const Speaker> candidates) {
  const Speaker* best = nullptr;
  float bestDistance = kInfinity;
  for (const Speaker& candidate : candidates) {
    const float d = cosineDistance(embedding, candidate.currentEmbedding);
    if (d < bestDistance) {
      bestDistance = d;
      best = &candidate;
    }
  }
  if (!best) return {std::nullopt, kInfinity};
  return {*best, bestDistance};
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config) {
  // Negated so that a NaN duration is rejected too.
  if (!(config.minSpeakerDuration <= duration)) {
    return SpeakerCreationFailure{"Duration " + shortestNumberText(duration) + " < minimum " +
                                  shortestNumberText(config.minSpeakerDuration)};
  }
  if (!validateEmbedding(embedding, kMinEmbeddingMagnitude)) {
    return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
  }
  const Date now = std::chrono::system_clock::now();
  // Stores the embedding at unit length, with the created and updated times both set to the same
  // moment.
  return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config) {
  // Wraps validateSpeakerCreation, turning a failure into a logged error and nullopt.
  auto result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
    logger().error("Failed to create speaker: " + failure->reason);
    return std::nullopt;
  }
  const auto& params = std::get<SpeakerCreationParams>(result);
  return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt, false);
}

// alpha weights the current embedding: with alpha 0.9 the result is the normalised 0.9·current +
// 0.1·new. Both inputs are normalised first, so neither dominates by its length. Only the new
// embedding goes through the quality check; the current one must just be non-empty and the same
// size.
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha) {
  if (current.empty() || current.size() != newEmbedding.size() ||
      !validateEmbedding(newEmbedding, kMinEmbeddingMagnitude)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  const auto c = VDSPOperations::l2Normalize(current);
  const auto n = VDSPOperations::l2Normalize(newEmbedding);
  std::vector<float> blended(c.size());
  for (size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
  return VDSPOperations::l2Normalize(blended);
}

// Works on a copy of list: at capacity, the oldest entry is dropped before the new one is
// appended. The recalculation flag is set only when more than one entry remained before appending,
// so a list of 1 gives 2 entries with the flag false, and a list of 2 gives the flag true. The
// embedding is kept as given, not normalised. A capacity of 1 replaces the single entry.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list, const UUID& segmentId,
                                                    std::span<const float> embedding, Date timestamp,
                                                    std::int64_t maxCapacity) {
  if (!validateEmbedding(embedding, kMinEmbeddingMagnitude)) {
    logger().warning("Invalid embedding for segment " + segmentId.string());
    return std::nullopt;
  }
  RawEmbedding entry(segmentId, embedding, timestamp);
  std::vector<RawEmbedding> updated = list;
  // A capacity below 1 would leave no room for the new entry; it counts as 1.
  const auto capacity = static_cast<std::size_t>(std::max<std::int64_t>(maxCapacity, 1));
  if (updated.size() >= capacity) internal::dropOldest(updated);
  const bool shouldRecalculate = updated.size() > 1;
  updated.push_back(std::move(entry));
  return RawEmbeddingAddition{std::move(updated), shouldRecalculate};
}

// Removes only the first entry with the matching segment id and returns it, asking for
// recalculation only if entries remain. An unknown id returns an unchanged copy, no entry and no
// recalculation.
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const UUID& segmentId) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].segmentId() != segmentId) continue;
    std::vector<RawEmbedding> updated = list;
    updated.erase(updated.begin() + static_cast<std::ptrdiff_t>(i));
    const bool shouldRecalculate = !updated.empty();
    return {std::move(updated), list[i], shouldRecalculate};
  }
  return {list, std::nullopt, false};
}

// Rejects segments shorter than minSegmentDuration or failing the quality check. The segment is
// normalised once, and that unit vector is both appended to the history with the current time,
// capped at kSegmentHistoryCapacity, and blended into the main embedding. If blending fails,
// updatedMainEmbedding carries that nullopt, while the history and duration are still updated.
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const UUID& segmentId, float alpha,
                                                            float minSegmentDuration) {
  if (segmentDuration < minSegmentDuration) return std::nullopt;
  if (!validateEmbedding(segmentEmbedding, kMinEmbeddingMagnitude)) return std::nullopt;
  const auto unit = VDSPOperations::l2Normalize(segmentEmbedding);
  SpeakerUpdateResult result;
  result.updatedRawEmbeddings = currentRawEmbeddings;
  if (result.updatedRawEmbeddings.size() >= kSegmentHistoryCapacity) internal::dropOldest(result.updatedRawEmbeddings);
  result.shouldRecalculate = result.updatedRawEmbeddings.size() > 1;
  result.updatedRawEmbeddings.emplace_back(segmentId, unit, std::chrono::system_clock::now());
  result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, unit, alpha);
  result.updatedDuration = currentDuration + segmentDuration;
  return result;
}

// Concatenates speaker1's history, then speaker2's, and keeps the latest maxCapacity entries; a
// negative capacity counts as 0. The kept entries are averaged through normalisedMean. The summed
// duration covers both speakers even when entries were trimmed.
SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                           const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                           std::int64_t maxCapacity) {
  std::vector<RawEmbedding> history = speaker1Raw;
  history.insert(history.end(), speaker2Raw.begin(), speaker2Raw.end());
  internal::keepLatest(history, static_cast<std::size_t>(std::max<std::int64_t>(maxCapacity, 0)));
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(history.size());
  for (const auto& entry : history) embeddings.push_back(entry.embedding());
  auto mean = averageEmbeddings(embeddings);
  return {std::move(history), speaker1Duration + speaker2Duration, std::move(mean)};
}

std::optional<std::vector<float>> averageEmbeddings(std::span<const std::vector<float>> embeddings) {
  return internal::normalisedMean(embeddings);
}

}  // namespace SpeakerUtilities
}  // namespace VoxLattice
