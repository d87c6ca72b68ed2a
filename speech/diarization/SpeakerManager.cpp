/*
 * Decides for each incoming segment embedding whether it belongs to a stored speaker or starts a
 * new one, and maintains that store. assignSpeaker normalises the input, findClosestSpeaker scans
 * every record by cosine distance, and updateExistingSpeaker either refines the match or only
 * credits its speech time; otherwise a new record takes the id nextSpeakerId_. The counters
 * highestSpeakerId_ and nextSpeakerId_ are shared by assignment, preloading, reset and upsert,
 * which each set next one past the largest numeric id they take into account. The isPermanent flag
 * is checked by overwrite, merge, removal and pair detection whenever the caller asks for it to be
 * honoured.
 */
#include "speech/diarization/SpeakerManager.h"

#include <algorithm>
#include <limits>

#include "speech/diarization/SpeakerUtilities.h"
#include "speech/diarization/VDSPOperations.h"
#include "speech/diarization/internal/EmbeddingHistory.h"
#include "speech/diarization/internal/SpeakerIds.h"
#include "speech/foundation/NumberText.h"

namespace VoxLattice {
namespace {

// Distance reported when no speaker matches, so any finite distance beats it.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::int64_t kLargestId = std::numeric_limits<std::int64_t>::max();
// Weight kept on a speaker's main embedding when a new observation refines it.
constexpr float kRefineAlpha = 0.9f;

// Saturates: the successor of the largest value is itself, which leaves next equal to highest and
// lets assignSpeaker detect that ids have run out.
std::int64_t successor(std::int64_t id) { return id == kLargestId ? kLargestId : id + 1; }

}  // namespace

SpeakerManager::SpeakerManager(float speakerThresholdValue, float embeddingThresholdValue, float minSpeechDurationValue,
                               float minEmbeddingUpdateDurationValue)
    : speakerThreshold(speakerThresholdValue),
      embeddingThreshold(embeddingThresholdValue),
      minSpeechDuration(minSpeechDurationValue),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDurationValue) {}

void SpeakerManager::noteNumericId(std::int64_t id) {
  // highest never decreases here; next is recomputed from it.
  highestSpeakerId_ = std::max(highestSpeakerId_, id);
  nextSpeakerId_ = successor(highestSpeakerId_);
}

// Uses the embedding as given; assignSpeaker normalises before calling. With the strict comparison
// a tie keeps the earlier id in map order, a NaN distance never wins, and an empty database
// returns no id with infinite distance.
SpeakerMatch SpeakerManager::findClosestSpeaker(std::span<const float> embedding) const {
  SpeakerMatch best{std::nullopt, kInfinity};
  for (const auto& [id, speaker] : speakerDatabase) {
    const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
    if (d < best.distance) best = {id, d};
  }
  return best;
}

std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> threshold,
                                                     std::optional<std::string> /*newName*/) {
  // Checked before normalising, so an embedding of any other length is refused with a log line and
  // no change.
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return std::nullopt;
  }
  const std::vector<float> unit = VDSPOperations::l2Normalize(embedding);
  const float t = threshold.value_or(speakerThreshold);
  const SpeakerMatch closest = findClosestSpeaker(unit);
  // Strictly below the threshold, unlike findSpeaker's inclusive test: with a threshold of 0.84 a
  // distance of exactly 0.84 does not join here.
  if (closest.id && closest.distance < t) {
    updateExistingSpeaker(*closest.id, unit, speechDuration, closest.distance);
    // The returned record is a copy taken after the update.
    return getSpeaker(*closest.id);
  }
  // The negated test also refuses a NaN duration. With minSpeechDuration 1.0, a 0.8 s segment that
  // matched nobody yields no speaker.
  if (!(speechDuration >= minSpeechDuration)) {
    logger_.debug("Audio segment too short (" + shortestNumberText(speechDuration) + "s) to create new speaker");
    return std::nullopt;
  }
  if (nextSpeakerId_ <= highestSpeakerId_) {
    // The counter stopped at the largest 64-bit id, which is already taken.
    logger_.error("Cannot create a new speaker: speaker id " + std::to_string(highestSpeakerId_) +
                  " is the largest possible id");
    return std::nullopt;
  }
  // The number is read before noteNumericId advances the counter, so with next at 3 this speaker
  // is "3" and next becomes 4.
  const std::int64_t n = nextSpeakerId_;
  const std::string id = std::to_string(n);
  noteNumericId(n);
  const Date now = std::chrono::system_clock::now();
  Speaker speaker(id, "Speaker " + id, unit, speechDuration, now, now, false);
  // Seeds the history with the new embedding under a random segment id, since no segment id is
  // passed in, so later recalculations include it.
  speaker.addRawEmbedding(RawEmbedding(UUID::random(), unit, now));
  speakerDatabase.insert_or_assign(id, speaker);
  logger_.info("Created new speaker " + id + " (distance to closest: " + shortestNumberText(closest.distance) + ")");
  return speaker;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding,
                                           float duration, float distance) {
  const auto it = speakerDatabase.find(speakerId);
  // An unknown id logs an error and changes nothing.
  if (it == speakerDatabase.end()) {
    logger_.error("Speaker " + speakerId + " not found in database");
    return;
  }
  Speaker& speaker = it->second;
  // Two tiers below the assignment threshold: a distance under embeddingThreshold refines the
  // record through updateMainEmbedding, while a larger one only adds the duration and touches
  // updatedAt. With thresholds 0.84 and 0.56, distance 0.3 refines and 0.7 only credits time.
  if (distance < embeddingThreshold) {
    // Same 0.01 floor as updateMainEmbedding; a too-weak embedding in this tier changes nothing at
    // all, not even the duration.
    if (internal::sumOfSquares(embedding) > 0.01f) {
      speaker.updateMainEmbedding(duration, embedding, UUID::random(), kRefineAlpha);
    }
    return;
  }
  speaker.duration += duration;
  speaker.updatedAt = std::chrono::system_clock::now();
}

SpeakerMatch SpeakerManager::findSpeaker(std::span<const float> embedding, std::optional<float> threshold) const {
  const float t = threshold.value_or(speakerThreshold);
  const SpeakerMatch closest = findClosestSpeaker(embedding);
  // A failed or empty search comes back with no id and infinite distance, the same shape
  // findClosestSpeaker gives.
  if (closest.id && closest.distance <= t) return closest;
  return {std::nullopt, kInfinity};
}

std::vector<MatchingSpeaker> SpeakerManager::findMatchingSpeakers(std::span<const float> embedding,
                                                                  std::optional<float> threshold) const {
  const float t = threshold.value_or(speakerThreshold);
  std::vector<MatchingSpeaker> matches;
  for (const auto& [id, speaker] : speakerDatabase) {
    const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
    if (d <= t) matches.push_back({id, d});
  }
  // stable_sort keeps equal distances in id-text order, the order the map was scanned.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.distance < b.distance; });
  return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
  std::vector<std::string> ids;
  for (const auto& [id, speaker] : speakerDatabase) {
    if (predicate(speaker)) ids.push_back(id);
  }
  return ids;
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
  // Reset mode clears the database first, keeping permanent records when preserveIfPermanent is
  // set; clashes then come only from those survivors or from ids repeated in the list, and reset
  // mode treats them like overwrite.
  if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
  // Starts from the current highest, so preloading never lowers the counters.
  std::int64_t highest = highestSpeakerId_;
  for (const Speaker& given : speakers) {
    const std::string& id = given.id();
    // Records of the wrong length are skipped before any lookup and do not count towards the id
    // counter.
    if (given.currentEmbedding.size() != embeddingSize) {
      logger_.warning("Skipping speaker " + id +
                      " - invalid embedding size: " + std::to_string(given.currentEmbedding.size()));
      continue;
    }
    const auto it = speakerDatabase.find(id);
    // False marks a refused clash; such ids are neither logged as initialized nor counted towards
    // the highest id.
    bool taken = true;
    if (it == speakerDatabase.end()) {
      speakerDatabase.insert_or_assign(id, given);
    } else {
      Speaker& stored = it->second;
      // Protection needs both the stored flag and the caller's request; skip mode refuses every
      // clash regardless of either.
      const bool isProtected = stored.isPermanent && preserveIfPermanent;
      switch (mode) {
        case SpeakerInitializationMode::reset:
        case SpeakerInitializationMode::overwrite:
          if (isProtected) {
            logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
            taken = false;
          } else {
            logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
            // Replaces the whole record, including its permanent flag, history and dates, with the
            // preloaded one.
            stored = given;
          }
          break;
        case SpeakerInitializationMode::merge:
          if (isProtected) {
            logger_.warning("Failed to merge Speaker " + id + " into Speaker " + stored.id() +
                            " because the existing speaker is permanent. Skipping");
            taken = false;
          } else {
            logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
            // The stored record absorbs the preloaded one's history, duration and update count and
            // takes its name.
            stored.mergeWith(given, given.name);
          }
          break;
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
          taken = false;
          break;
      }
    }
    if (!taken) continue;
    // Counts the preloaded record's history, not the merged result.
    logger_.info("Initialized known speaker: " + id + " with " + std::to_string(given.rawEmbeddings.size()) +
                 " raw embeddings");
    // Non-numeric ids such as "Alice" leave the counter alone.
    if (auto numeric = internal::numericSpeakerId(id)) highest = std::max(highest, *numeric);
  }
  highestSpeakerId_ = highest;
  nextSpeakerId_ = successor(highest);
  logger_.info("Initialized with " + std::to_string(speakerDatabase.size()) +
               " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
  // Without keeping, the counters restart and the next created speaker is "1" again.
  if (!keepIfPermanent) {
    speakerDatabase.clear();
    highestSpeakerId_ = 0;
    nextSpeakerId_ = 1;
  } else {
    std::erase_if(speakerDatabase, [](const auto& entry) { return !entry.second.isPermanent; });
    // With survivors "3" and "Alice" the highest becomes 3 and next 4, so a removed "5" can be
    // handed out again.
    std::int64_t highest = 0;
    for (const auto& [id, speaker] : speakerDatabase) {
      if (auto numeric = internal::numericSpeakerId(id)) highest = std::max(highest, *numeric);
    }
    highestSpeakerId_ = highest;
    nextSpeakerId_ = successor(highest);
  }
  logger_.info("Speaker database reset");
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  // Forwards every field; the record's createdAt is used only when the id is new.
  upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   std::span<const float> currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent) {
  const Date now = std::chrono::system_clock::now();
  if (const auto it = speakerDatabase.find(id); it != speakerDatabase.end()) {
    // An existing record keeps its createdAt; the name changes only when given, and the permanent
    // flag can be set here but never cleared. The embedding is copied as given, without
    // normalising or a length check.
    Speaker& stored = it->second;
    stored.currentEmbedding.assign(currentEmbedding.begin(), currentEmbedding.end());
    stored.duration = duration;
    stored.rawEmbeddings = rawEmbeddings;
    stored.updateCount = updateCount;
    stored.updatedAt = updatedAt.value_or(now);
    if (name) stored.name = *name;
    if (isPermanent) stored.isPermanent = true;
    logger_.info("Updated existing speaker: " + id);
    return;
  }
  // A new record gets its embedding normalised by the constructor; the given history and count are
  // copied in afterwards.
  Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(now), updatedAt.value_or(now),
                  isPermanent);
  speaker.rawEmbeddings = rawEmbeddings;
  speaker.updateCount = updateCount;
  speakerDatabase.insert_or_assign(id, std::move(speaker));
  if (auto numeric = internal::numericSpeakerId(id)) {
    highestSpeakerId_ = std::max(highestSpeakerId_, *numeric);
    // Next only grows: inserting "7" with next at 3 gives highest 7 and next 8, while inserting
    // "2" afterwards changes neither.
    nextSpeakerId_ = std::max(nextSpeakerId_, successor(*numeric));
  }
  logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  const auto it = speakerDatabase.find(id);
  if (it == speakerDatabase.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  it->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
  const auto it = speakerDatabase.find(id);
  if (it == speakerDatabase.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + id + ".");
  it->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
  // Clears the flag on every record without logging.
  for (auto& [id, speaker] : speakerDatabase) speaker.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
  // The same id, an unknown id, or a permanent source under stopIfPermanent all return silently;
  // the destination's own flag is not checked.
  if (source == destination) return;
  const auto from = speakerDatabase.find(source);
  const auto to = speakerDatabase.find(destination);
  if (from == speakerDatabase.end() || to == speakerDatabase.end()) return;
  if (stopIfPermanent && from->second.isPermanent) return;
  // The destination absorbs first while the source iterator still refers to its record; only then
  // is the source erased.
  to->second.mergeWith(from->second, mergedName);
  speakerDatabase.erase(from);
}

std::vector<MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                              bool excludeIfBothPermanent) const {
  const float t = threshold.value_or(speakerThreshold);
  std::vector<const Speaker*> speakers;
  // Pointers into the map give index access, so each unordered pair is tested once, in id-text
  // order.
  for (const auto& [id, speaker] : speakerDatabase) speakers.push_back(&speaker);
  std::vector<MergeablePair> pairs;
  for (size_t i = 0; i < speakers.size(); ++i) {
    for (size_t j = i + 1; j < speakers.size(); ++j) {
      const Speaker& a = *speakers[i];
      const Speaker& b = *speakers[j];
      if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
        continue;
      }
      if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < t) {
        // The destination is b when b is permanent and a otherwise, so a lone permanent member
        // always receives the merge: "1" permanent with "2" gives {"2", "1"}, and two
        // non-permanent records give the same.
        pairs.push_back(b.isPermanent ? MergeablePair{a.id(), b.id()} : MergeablePair{b.id(), a.id()});
      }
    }
  }
  return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  const auto it = speakerDatabase.find(id);
  // Permanence is tested before existence, and with keepIfPermanent false a permanent speaker is
  // removed like any other.
  if (keepIfPermanent && it != speakerDatabase.end() && it->second.isPermanent) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (it == speakerDatabase.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  speakerDatabase.erase(it);
  logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeWhere(const std::function<bool(const Speaker&)>& shouldRemove, bool keepIfPermanent,
                                 const char* reason) {
  // Decide on the database as it was when the call began.
  std::vector<std::string> doomed;
  for (const auto& [id, speaker] : speakerDatabase) {
    // Protected records are skipped before the predicate runs, so the predicate never sees them.
    if (keepIfPermanent && speaker.isPermanent) continue;
    if (shouldRemove(speaker)) doomed.push_back(id);
  }
  // Erasing only after the scan keeps the scanning loop's map iterators valid.
  for (const auto& id : doomed) {
    logger_.info("Removing speaker " + id + reason);
    speakerDatabase.erase(id);
  }
}

void SpeakerManager::removeSpeakersInactive(Date since, bool keepIfPermanent) {
  // Strictly older than the cutoff; a record updated exactly at since stays.
  removeWhere([since](const Speaker& s) { return s.updatedAt < since; }, keepIfPermanent, " due to inactivity");
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
  // duration_cast truncates toward zero; 3600 removes records not updated within the last hour.
  const auto span = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
  removeSpeakersInactive(std::chrono::system_clock::now() - span, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
  removeWhere(predicate, keepIfPermanent, " based on predicate");
}

bool SpeakerManager::reassignSegment(const UUID& segmentId, const std::string& from, const std::string& to) {
  const auto source = speakerDatabase.find(from);
  const auto destination = speakerDatabase.find(to);
  if (source == speakerDatabase.end() || destination == speakerDatabase.end()) {
    logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  // Moves the entry directly rather than through removeRawEmbedding and addRawEmbedding, so
  // neither main embedding is recomputed, durations stay, and the destination's history is not
  // trimmed to kMaxRawEmbeddings.
  auto& history = source->second.rawEmbeddings;
  const auto entry =
      std::find_if(history.begin(), history.end(), [&](const RawEmbedding& r) { return r.segmentId() == segmentId; });
  if (entry == history.end()) {
    logger_.warning("Segment " + segmentId.string() + " not found in speaker " + from);
    return false;
  }
  // Copied before erasing, because erase invalidates entry.
  RawEmbedding moved = *entry;
  history.erase(entry);
  destination->second.rawEmbeddings.push_back(std::move(moved));
  logger_.info("Reassigned segment " + segmentId.string() + " from " + from + " to " + to);
  return true;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  const auto it = speakerDatabase.find(id);
  if (it == speakerDatabase.end()) return std::nullopt;
  // Returns a copy; changes to it do not reach the database.
  return it->second;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
  std::vector<Speaker> list;
  for (const auto& [id, speaker] : speakerDatabase) list.push_back(speaker);
  return list;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, speaker] : speakerDatabase) ids.push_back(id);
  return ids;  // the map keeps them in character-code order
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, speaker] : speakerDatabase) {
    if (speaker.isPermanent) ids.push_back(id);
  }
  return ids;
}

GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
  // An empty database returns all zeros, which also avoids dividing by zero below.
  if (speakerDatabase.empty()) return {};
  GlobalSpeakerStats stats;
  stats.totalSpeakers = static_cast<std::int64_t>(speakerDatabase.size());
  std::int64_t updates = 0;
  for (const auto& [id, speaker] : speakerDatabase) {
    stats.totalDuration += speaker.duration;
    updates += speaker.updateCount;
    if (!speaker.rawEmbeddings.empty()) ++stats.speakersWithHistory;
  }
  // Mean update count per speaker divided by 10: counts 5, 10 and 30 over three speakers give 45 /
  // 3 / 10 = 1.5.
  const float raw = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
  logger_.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) + ", Duration: " +
               fixedNumberText(stats.totalDuration, 1) + "s, Avg confidence: " + fixedNumberText(raw, 3) +
               ", With history: " + std::to_string(stats.speakersWithHistory));
  // The log line above shows the uncapped value, 1.500 in that example, while the stored average
  // is capped at 1.
  stats.averageConfidence = std::min(raw, 1.0f);
  return stats;
}

}  // namespace VoxLattice
