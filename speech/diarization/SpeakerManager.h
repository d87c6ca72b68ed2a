#pragma once
// The chunked diarizer's speaker database. Each segment embedding either joins its
// closest known speaker (and may refine that speaker's embedding) or, when long
// enough, starts a new speaker with the next numeric id (1, 2, 3, ...). Around that
// rule: preloading known speakers with four clash policies, permanent (protected)
// speakers, upsert, merging, mergeable-pair detection, removal, reassignment of a
// stored segment embedding, listings and statistics.
//
//   SpeakerManager speakers(0.84f, 0.56f, 1.0f, 2.0f);
//   if (auto speaker = speakers.assignSpeaker(embedding, 3.2f)) use(speaker->id());
//
// Nothing here throws: refusals are log lines (category "SpeakerManager") and absent,
// empty or false results. The database is a plain value; its owner serialises calls.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/diarization/Speaker.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

struct SpeakerMatch {
  std::optional<std::string> id;
  float distance;
};

struct MatchingSpeaker {
  std::string id;
  float distance;
};

struct MergeablePair {
  std::string speakerToMerge;
  std::string destination;
  friend bool operator==(const MergeablePair&, const MergeablePair&) = default;
};

struct GlobalSpeakerStats {
  std::int64_t totalSpeakers = 0;
  float totalDuration = 0;
  float averageConfidence = 0;
  std::int64_t speakersWithHistory = 0;
};

class SpeakerManager {
 public:
  // The only embedding length assignment and preloading accept.
  static constexpr std::size_t embeddingSize = 256;

  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);

  // Joins the closest speaker when strictly closer than the threshold (default
  // speakerThreshold), refining it; otherwise creates "Speaker <n>" when the speech
  // lasts at least minSpeechDuration. `confidence` and `newName` take no part.
  std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration, float confidence = 1,
                                       std::optional<float> speakerThreshold = std::nullopt,
                                       std::optional<std::string> newName = std::nullopt);

  // Closest speaker at a distance up to the threshold (inclusive), embedding as given.
  SpeakerMatch findSpeaker(std::span<const float> embedding,
                           std::optional<float> speakerThreshold = std::nullopt) const;
  // Every speaker up to the threshold, closest first.
  std::vector<MatchingSpeaker> findMatchingSpeakers(std::span<const float> embedding,
                                                    std::optional<float> speakerThreshold = std::nullopt) const;
  std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;

  void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                               bool preserveIfPermanent);
  void reset(bool keepIfPermanent);

  void upsertSpeaker(const Speaker& speaker);
  void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                     std::span<const float> currentEmbedding, float duration,
                     const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                     std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent);

  void makeSpeakerPermanent(const std::string& id);
  void revokePermanence(const std::string& id);
  void resetPermanentFlags();

  void mergeSpeaker(const std::string& source, const std::string& destination,
                    const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
  std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                bool excludeIfBothPermanent = true) const;

  void removeSpeaker(const std::string& id, bool keepIfPermanent);
  void removeSpeakersInactive(Date since, bool keepIfPermanent);
  void removeSpeakersInactive(double seconds, bool keepIfPermanent);
  void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);

  bool reassignSegment(const UUID& segmentId, const std::string& from, const std::string& to);

  bool hasSpeaker(const std::string& id) const { return speakerDatabase.contains(id); }
  std::optional<Speaker> getSpeaker(const std::string& id) const;
  const std::map<std::string, Speaker>& getAllSpeakers() const { return speakerDatabase; }
  std::vector<Speaker> getSpeakerList() const;
  std::size_t speakerCount() const { return speakerDatabase.size(); }
  // Ids in ascending character-code order ("10" before "2").
  std::vector<std::string> speakerIds() const;
  std::vector<std::string> permanentSpeakerIds() const;
  std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
  GlobalSpeakerStats getGlobalSpeakerStats() const;

  // The assignment rule's two steps, also used inline by the chunked diarizer.
  SpeakerMatch findClosestSpeaker(std::span<const float> embedding) const;
  void updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding, float duration,
                             float distance);

  // The number the next created speaker gets, and the largest numeric id seen.
  std::int64_t nextSpeakerId() const { return nextSpeakerId_; }
  std::int64_t highestSpeakerId() const { return highestSpeakerId_; }

  // Ordered by id text; every key equals its record's id.
  std::map<std::string, Speaker> speakerDatabase;
  float speakerThreshold;
  float embeddingThreshold;
  float minSpeechDuration;
  float minEmbeddingUpdateDuration;  // carried for callers

 private:
  // Takes a numeric id into account: highest = max(highest, id), next = highest + 1,
  // saturating at the largest 64-bit value.
  void noteNumericId(std::int64_t id);
  void removeWhere(const std::function<bool(const Speaker&)>& shouldRemove, bool keepIfPermanent, const char* reason);

  AppLogger logger_{"SpeakerManager"};
  std::int64_t nextSpeakerId_ = 1;
  std::int64_t highestSpeakerId_ = 0;
};

}  // namespace VoxLattice
