/*
 * Exercises SpeakerManager through its public calls. Each test builds a fresh manager from
 * defaults() or its own thresholds and feeds it synthetic unit embeddings. The embedding helper
 * places a vector at an exact cosine distance from one axis, so every assignment band, threshold
 * edge and lookup can be hit with known numbers. Preloading, upserts, merges, removal and resets
 * are checked for how they move the numeric id counters and how they treat permanent speakers. Log
 * wording is checked by capturing standard error around the calls under test, so those strings are
 * part of what the tests pin down.
 */
#include "speech/diarization/SpeakerManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "testing/OutputCapture.h"

namespace VoxLattice {
namespace {

// The distance findSpeaker reports when nothing matches.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A 256-value unit embedding at cosine distance `distance` from axis `from`,
// rotated towards axis `towards`.
std::vector<float> embedding(std::size_t from, float distance = 0, std::size_t towards = 255) {
  std::vector<float> v(SpeakerManager::embeddingSize, 0.0f);
  const float c = 1 - distance;
  v[from] = c;
  v[towards] = std::sqrt(std::max(0.0f, 1 - c * c));
  return v;
}

SpeakerManager defaults() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// Builds a preloadable speaker on a pure axis with a duration of 5.0 and one raw history entry
// under a random segment id. Merges therefore add 5.0, and reassignment has an entry to move. An
// empty name becomes "Known " + id.
Speaker known(const std::string& id, std::size_t axisIndex, bool permanent = false, const std::string& name = "") {
  Speaker speaker(id, name.empty() ? "Known " + id : name, embedding(axisIndex), 5.0f);
  speaker.isPermanent = permanent;
  speaker.rawEmbeddings.emplace_back(UUID::random(), embedding(axisIndex), std::chrono::system_clock::now());
  return speaker;
}

TEST(SpeakerManager, firstAssignmentCreatesSpeakerOneWhenLongEnough) {
  auto db = defaults();
  // 0.99 falls just short of the 1.0 needed to start the first speaker, and the refusal leaves the
  // next id at 1.
  EXPECT_FALSE(db.assignSpeaker(embedding(0), 0.99f).has_value());
  EXPECT_EQ(db.speakerCount(), 0u);
  EXPECT_EQ(db.nextSpeakerId(), 1);
  EXPECT_EQ(db.highestSpeakerId(), 0);

  const auto created = db.assignSpeaker(embedding(0), 1.0f);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->id(), "1");
  EXPECT_EQ(created->name, "Speaker 1");
  EXPECT_EQ(created->duration, 1.0f);
  EXPECT_EQ(created->updateCount, 1);
  EXPECT_EQ(created->rawEmbeddings.size(), 1u);
  EXPECT_EQ(db.nextSpeakerId(), 2);
  EXPECT_EQ(db.highestSpeakerId(), 1);
  // The name argument takes no part.
  EXPECT_EQ(db.assignSpeaker(embedding(1), 2.0f, 1.0f, std::nullopt, std::string("Ann"))->name, "Speaker 2");
}

// Each case starts a fresh manager whose speaker 1 comes from a 3.0 segment on axis 0, then sends
// a second segment at the listed distance from it.
TEST(SpeakerManager, assignmentBands) {
  enum class Outcome { refined, timeOnly, created, refused };
  struct Case {
    const char* name;
    float distance;
    float duration;
    Outcome outcome;
  };
  const Case cases[] = {
      {"close: joins and refines", 0.3f, 2.0f, Outcome::refined},
      {"close but short still joins", 0.3f, 0.2f, Outcome::refined},
      {"middle band: joins, adds time only", 0.7f, 2.0f, Outcome::timeOnly},
      {"just below the speaker threshold", 0.83f, 2.0f, Outcome::timeOnly},
      {"far and long: new speaker", 0.9f, 2.0f, Outcome::created},
      {"far and short: nothing", 0.9f, 0.5f, Outcome::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = defaults();
    const Speaker first = *db.assignSpeaker(embedding(0), 3.0f);
    const auto result = db.assignSpeaker(embedding(0, c.distance), c.duration);
    const Speaker stored = *db.getSpeaker("1");
    switch (c.outcome) {
      case Outcome::refined:
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->id(), "1");
        EXPECT_EQ(stored.updateCount, 2);
        EXPECT_EQ(stored.rawEmbeddings.size(), 2u);
        EXPECT_NE(stored.currentEmbedding, first.currentEmbedding);
        EXPECT_FLOAT_EQ(stored.duration, 3.0f + c.duration);
        break;
      // The middle band adds duration and may touch updatedAt, but it leaves the embedding, the
      // history and the update count as they were.
      case Outcome::timeOnly:
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->id(), "1");
        EXPECT_EQ(stored.updateCount, 1);
        EXPECT_EQ(stored.rawEmbeddings.size(), 1u);
        EXPECT_EQ(stored.currentEmbedding, first.currentEmbedding);
        EXPECT_FLOAT_EQ(stored.duration, 3.0f + c.duration);
        EXPECT_GE(stored.updatedAt, first.updatedAt);
        break;
      case Outcome::created:
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->id(), "2");
        EXPECT_EQ(db.speakerCount(), 2u);
        break;
      // A refused segment consumes no id, so the next one is still 2.
      case Outcome::refused:
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(db.speakerCount(), 1u);
        EXPECT_EQ(db.nextSpeakerId(), 2);
        break;
    }
  }
}

// With the speaker threshold at 1.0, an orthogonal segment at distance exactly 1.0 starts speaker
// 2, so assignment needs a distance strictly below the threshold. The lookups instead accept a
// distance equal to their threshold: threshold 0.0 still finds an exact match, and the default
// lookup returns a match at 1.0.
TEST(SpeakerManager, thresholdItselfJoinsNothingButLookupsReportIt) {
  SpeakerManager db(1.0f, 0.5f, 1.0f, 2.0f);
  db.assignSpeaker(embedding(0), 2.0f);
  // Orthogonal: distance exactly 1.0.
  const auto result = db.assignSpeaker(embedding(1), 2.0f);
  EXPECT_EQ(result->id(), "2");
  const auto found = db.findSpeaker(embedding(0), 0.0f);
  EXPECT_EQ(found.id, "1");
  const auto match = db.findSpeaker(embedding(3));
  ASSERT_TRUE(match.id.has_value());
  EXPECT_FLOAT_EQ(match.distance, 1.0f);
  const auto all = db.findMatchingSpeakers(embedding(3));
  ASSERT_EQ(all.size(), 2u);  // equal distances keep the visiting order
  EXPECT_EQ(all[0].id, "1");
  EXPECT_EQ(all[1].id, "2");
  // embedding(3) is orthogonal to both speakers, so its distance of 1.0 misses a 0.5 threshold; a
  // miss reports no id and an infinite distance.
  EXPECT_TRUE(db.findMatchingSpeakers(embedding(3), 0.5f).empty());
  const auto none = db.findSpeaker(embedding(3), 0.5f);
  EXPECT_FALSE(none.id.has_value());
  EXPECT_EQ(none.distance, kInf);
}

// Sizes one below and one above embeddingSize are rejected by assignSpeaker and by every preload
// mode, and no id is consumed. The two log lines checked show that assignment logs an error while
// preloading logs a skip warning.
TEST(SpeakerManager, wrongEmbeddingSizesAreRefusedEverywhere) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  auto db = defaults();
  for (std::size_t size : {255u, 257u}) {
    EXPECT_FALSE(db.assignSpeaker(std::vector<float>(size, 0.1f), 5.0f).has_value());
    for (auto mode : {SpeakerInitializationMode::reset, SpeakerInitializationMode::merge,
                      SpeakerInitializationMode::overwrite, SpeakerInitializationMode::skip}) {
      db.initializeKnownSpeakers({Speaker("9", "x", std::vector<float>(size, 0.1f))}, mode, true);
      EXPECT_FALSE(db.hasSpeaker("9"));
    }
  }
  EXPECT_EQ(db.nextSpeakerId(), 1);
  const std::string text = capture.text();
  EXPECT_NE(text.find("[ERROR] [VoxLattice.SpeakerManager] Invalid embedding size: 255\n"), std::string::npos);
  EXPECT_NE(text.find("[WARN] [VoxLattice.SpeakerManager] Skipping speaker 9 - invalid embedding size: 257\n"),
            std::string::npos);
}

// Each case preloads a "Stored" speaker 1, permanent or not, and then preloads a "Given" speaker 1
// in the listed mode with the last argument true. The table records which name survives, the
// history length (2 when merge combines both entries) and the warning logged. A permanent stored
// record survives overwrite, reset and merge, and skip never replaces anything.
TEST(SpeakerManager, preloadClashesByMode) {
  struct Case {
    SpeakerInitializationMode mode;
    bool storedPermanent;
    const char* expectedName;
    std::size_t expectedHistory;
    const char* warning;
  };
  using Mode = SpeakerInitializationMode;
  const Case cases[] = {
      {Mode::overwrite, false, "Given", 1, "Speaker 1 is already initialized. Overwriting old speaker."},
      {Mode::overwrite, true, "Stored", 1, "Failed to overwrite Speaker 1 because it is permanent. Skipping"},
      {Mode::reset, true, "Stored", 1, "Failed to overwrite Speaker 1 because it is permanent. Skipping"},
      {Mode::merge, false, "Given", 2, "Speaker 1 is already initialized. Merging with old speaker."},
      {Mode::merge, true, "Stored", 1,
       "Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping"},
      {Mode::skip, false, "Stored", 1, "Speaker 1 is already initialized. Skipping new speaker."},
      {Mode::skip, true, "Stored", 1, "Speaker 1 is already initialized. Skipping new speaker."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    auto db = defaults();
    // Skip mode is used for the first load because the manager is empty, so there is nothing to
    // clash with.
    db.initializeKnownSpeakers({known("1", 0, c.storedPermanent, "Stored")}, Mode::skip, true);
    db.initializeKnownSpeakers({known("1", 1, false, "Given")}, c.mode, true);
    const Speaker stored = *db.getSpeaker("1");
    EXPECT_EQ(stored.name, c.expectedName);
    EXPECT_EQ(stored.rawEmbeddings.size(), c.expectedHistory);
    EXPECT_NE(capture.text().find(std::string("[WARN] [VoxLattice.SpeakerManager] ") + c.warning + "\n"),
              std::string::npos)
        << capture.text();
  }
  // Without protection a permanent stored record is overwritten too.
  auto db = defaults();
  db.initializeKnownSpeakers({known("1", 0, true, "Stored")}, Mode::skip, true);
  db.initializeKnownSpeakers({known("1", 1, false, "Given")}, Mode::overwrite, false);
  EXPECT_EQ(db.getSpeaker("1")->name, "Given");
  // The same id twice in one list: the second one stays.
  db.initializeKnownSpeakers({known("4", 0, false, "First"), known("4", 1, false, "Second")}, Mode::overwrite, true);
  EXPECT_EQ(db.getSpeaker("4")->name, "Second");
}

// Only ids that parse as integers move the counters: "5" sets highest to 5 and next to 6, while
// "alice" moves nothing. Reloading never lowers the counters, so the next created speaker is "6".
TEST(SpeakerManager, preloadingMovesTheCountersOnlyUp) {
  auto db = defaults();
  db.initializeKnownSpeakers({known("5", 0), known("alice", 1)}, SpeakerInitializationMode::skip, true);
  EXPECT_EQ(db.nextSpeakerId(), 6);
  EXPECT_EQ(db.highestSpeakerId(), 5);
  db.initializeKnownSpeakers({known("alice", 1)}, SpeakerInitializationMode::skip, true);
  EXPECT_EQ(db.nextSpeakerId(), 6);
  EXPECT_EQ(db.highestSpeakerId(), 5);
  EXPECT_EQ(db.assignSpeaker(embedding(7), 2.0f)->id(), "6");

  // After three created speakers (next id 4), loading the lower ids "1" and "2" plus a non-numeric
  // one leaves next at 4 in every non-reset mode.
  for (auto mode :
       {SpeakerInitializationMode::merge, SpeakerInitializationMode::overwrite, SpeakerInitializationMode::skip}) {
    auto three = defaults();
    for (std::size_t i = 0; i < 3; ++i) three.assignSpeaker(embedding(i), 2.0f);
    three.initializeKnownSpeakers({known("1", 5), known("2", 6), known("bob", 7)}, mode, true);
    EXPECT_EQ(three.nextSpeakerId(), 4);
  }
  // Reset mode drops the created speakers first, and the counters are recomputed from what
  // remains. Only "bob" is left and it is not numeric, so next falls back to 1.
  auto reset = defaults();
  for (std::size_t i = 0; i < 3; ++i) reset.assignSpeaker(embedding(i), 2.0f);
  reset.initializeKnownSpeakers({known("bob", 7)}, SpeakerInitializationMode::reset, true);
  EXPECT_EQ(reset.nextSpeakerId(), 1);
  EXPECT_EQ(reset.speakerIds(), std::vector<std::string>{"bob"});
}

// reset(true) keeps the permanent speakers and recomputes the counters from them. The
// non-permanent "10" goes, so highest drops to 3 and next to 4, and the negative "-8" does not
// count. speakerIds sorts as strings, putting "-8" before "3". Once resetPermanentFlags clears the
// flags, the same reset empties the manager and the counters return to 1 and 0.
TEST(SpeakerManager, resetKeepsPermanentSpeakersOnRequest) {
  auto db = defaults();
  db.initializeKnownSpeakers({known("3", 0, true), known("-8", 1, true), known("alice", 2, true), known("10", 3)},
                             SpeakerInitializationMode::skip, true);
  db.reset(true);
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"-8", "3", "alice"}));
  EXPECT_EQ(db.nextSpeakerId(), 4);
  EXPECT_EQ(db.highestSpeakerId(), 3);
  db.resetPermanentFlags();
  db.reset(true);
  EXPECT_EQ(db.speakerCount(), 0u);
  EXPECT_EQ(db.nextSpeakerId(), 1);
  EXPECT_EQ(db.highestSpeakerId(), 0);
}

// The first call inserts a new record. The missing name becomes the id itself. The embedding of
// 256 values of 2.0 is divided by its norm sqrt(256 · 4) = 32, giving 1/16 each. Id 42 pushes the
// counters to 43 and 42.
TEST(SpeakerManager, upsertInsertsOrUpdatesInPlace) {
  auto db = defaults();
  const std::vector<float> big(256, 2.0f);
  db.upsertSpeaker("42", std::nullopt, big, 3.0f, {}, 5, std::nullopt, std::nullopt, true);
  EXPECT_EQ(db.nextSpeakerId(), 43);
  EXPECT_EQ(db.highestSpeakerId(), 42);
  Speaker inserted = *db.getSpeaker("42");
  EXPECT_EQ(inserted.name, "42");
  EXPECT_FLOAT_EQ(inserted.currentEmbedding[0], 1.0f / 16.0f);  // normalised on insert
  EXPECT_EQ(inserted.updateCount, 5);

  // The second call updates the existing record: the update count is replaced and createdAt is
  // kept from the insert.
  db.upsertSpeaker("42", std::nullopt, big, 4.0f, {}, 9, std::nullopt, std::nullopt, false);
  const Speaker updated = *db.getSpeaker("42");
  EXPECT_EQ(updated.currentEmbedding, big);  // stored as given on update
  EXPECT_TRUE(updated.isPermanent);          // false does not clear it
  EXPECT_EQ(updated.name, "42");
  EXPECT_EQ(updated.updateCount, 9);
  EXPECT_EQ(updated.createdAt, inserted.createdAt);

  // The Speaker overload writes the whole record, including a new name.
  Speaker renamed = updated;
  renamed.name = "Zed";
  db.upsertSpeaker(renamed);
  EXPECT_EQ(db.getSpeaker("42")->name, "Zed");
  db.upsertSpeaker(known("7", 1));  // lower than the counters: they stay
  EXPECT_EQ(db.nextSpeakerId(), 43);
}

// An id of INT64_MAX makes it the highest id and leaves next saturated at the same value rather
// than wrapping. From then on a segment far from every speaker cannot create one, while a segment
// on axis 0 still joins the existing speaker.
TEST(SpeakerManager, largestIdSaturatesTheCounterAndStopsCreation) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const std::string largest = std::to_string(std::numeric_limits<std::int64_t>::max());
  auto db = defaults();
  db.upsertSpeaker(known(largest, 0));
  EXPECT_EQ(db.highestSpeakerId(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(db.nextSpeakerId(), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(db.assignSpeaker(embedding(9), 5.0f).has_value());
  EXPECT_EQ(db.speakerCount(), 1u);
  EXPECT_EQ(db.assignSpeaker(embedding(0), 5.0f)->id(), largest);  // joining still works

  // Preloading the same id gives the same saturation, and the refused creation is logged.
  auto preloaded = defaults();
  preloaded.initializeKnownSpeakers({known(largest, 0)}, SpeakerInitializationMode::skip, true);
  EXPECT_FALSE(preloaded.assignSpeaker(embedding(9), 5.0f).has_value());
  EXPECT_NE(capture.text().find("Cannot create a new speaker: speaker id " + largest + " is the largest possible id"),
            std::string::npos);

  // The last free id is still handed out once.
  auto almost = defaults();
  // From INT64_MAX - 1 the next id is INT64_MAX, which one creation still uses; after that the
  // highest id is the largest value, and the next far segment is refused.
  almost.upsertSpeaker(known(std::to_string(std::numeric_limits<std::int64_t>::max() - 1), 0));
  EXPECT_EQ(almost.assignSpeaker(embedding(9), 5.0f)->id(), largest);
  EXPECT_FALSE(almost.assignSpeaker(embedding(10), 5.0f).has_value());
}

// Speakers 1 and 2 share axis 0 (distance 0), and 3 sits on axis 5. With only 2 permanent, the
// pair is reported as 1 into 2. With both permanent, the default call reports nothing, but a false
// second argument includes them. With neither permanent, the order flips.
TEST(SpeakerManager, mergingAndMergeablePairs) {
  auto db = defaults();
  db.initializeKnownSpeakers({known("1", 0), known("2", 0, true), known("3", 5)}, SpeakerInitializationMode::skip,
                             true);
  EXPECT_EQ(db.findMergeablePairs(), (std::vector<MergeablePair>{{"1", "2"}}));
  db.makeSpeakerPermanent("1");
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  EXPECT_TRUE(db.findMergeablePairs().empty());
  EXPECT_EQ(db.findMergeablePairs(std::nullopt, false), (std::vector<MergeablePair>{{"1", "2"}}));
  db.revokePermanence("1");
  db.revokePermanence("2");
  EXPECT_EQ(db.findMergeablePairs(), (std::vector<MergeablePair>{{"2", "1"}}));  // later one into earlier one
  db.makeSpeakerPermanent("2");

  struct Case {
    const char* source;
    const char* destination;
    bool stopIfPermanent;
    bool merged;
  };
  // Self-merge and an unknown destination change nothing. A permanent source is refused only when
  // the last argument is true, as the case of 2 into 3 with false shows.
  const Case cases[] = {{"1", "1", true, false},
                        {"1", "nobody", true, false},
                        {"2", "1", true, false},  // permanent source
                        {"2", "3", false, true},
                        {"1", "3", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " into " + c.destination);
    // Each case works on a copy of db, so one case's merge cannot affect the next.
    auto copy = db;
    const float before = copy.hasSpeaker(c.destination) ? copy.getSpeaker(c.destination)->duration : 0;
    copy.mergeSpeaker(c.source, c.destination, std::string("Merged"), c.stopIfPermanent);
    // The source disappears only on a real merge; a self-merge leaves it in place.
    EXPECT_EQ(copy.hasSpeaker(c.source), !c.merged || std::string(c.source) == c.destination);
    if (c.merged) {
      const Speaker into = *copy.getSpeaker(c.destination);
      EXPECT_EQ(into.name, "Merged");
      EXPECT_FLOAT_EQ(into.duration, before + 5.0f);
      // One history entry comes from each known() speaker, and the destination's duration grows by
      // the source's 5.0.
      EXPECT_EQ(into.rawEmbeddings.size(), 2u);
    }
  }
}

TEST(SpeakerManager, permanenceRemovalAndReassignment) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  auto db = defaults();
  db.initializeKnownSpeakers({known("1", 0), known("2", 1), known("3", 2)}, SpeakerInitializationMode::skip, true);
  // Permanence calls on a missing id only log a warning, as the lines checked at the end show.
  db.makeSpeakerPermanent("2");
  db.makeSpeakerPermanent("9");
  db.revokePermanence("9");
  EXPECT_EQ(db.permanentSpeakerIds(), std::vector<std::string>{"2"});

  db.removeSpeaker("2", true);
  db.removeSpeaker("9", false);
  EXPECT_TRUE(db.hasSpeaker("2"));

  // Reassignment is a plain list move.
  const UUID segment = db.getSpeaker("1")->rawEmbeddings[0].segmentId();
  const auto mainBefore = db.getSpeaker("3")->currentEmbedding;
  // Reassignment fails for an unknown segment or an unknown destination. On success the
  // destination's main embedding is not recomputed.
  EXPECT_FALSE(db.reassignSegment(UUID::random(), "1", "3"));
  EXPECT_FALSE(db.reassignSegment(segment, "1", "nobody"));
  EXPECT_TRUE(db.reassignSegment(segment, "1", "3"));
  EXPECT_TRUE(db.getSpeaker("1")->rawEmbeddings.empty());
  EXPECT_EQ(db.getSpeaker("3")->rawEmbeddings.size(), 2u);
  EXPECT_EQ(db.getSpeaker("3")->currentEmbedding, mainBefore);

  db.removeSpeakers([](const Speaker&) { return true; });  // keeps permanent ones
  EXPECT_EQ(db.speakerIds(), std::vector<std::string>{"2"});
  // Here the cutoff is a number of seconds: -60 puts it a minute in the future, and the false
  // argument lets the permanent speaker 2 go as well.
  db.removeSpeakersInactive(-60.0, false);  // everything is older than a minute from now
  EXPECT_EQ(db.speakerCount(), 0u);

  const std::string text = capture.text();
  for (const char* line :
       {"Failed to mark speaker 9 as permanent (speaker not found).",
        "Failed to revoke permanence from speaker 9 (speaker not found).",
        "Failed to remove speaker: 2 (Speaker is permanent)", "Failed to remove speaker: 9 (Speaker not found)",
        "One or both speakers not found: from=1, to=nobody"}) {
    EXPECT_NE(text.find(std::string("[WARN] [VoxLattice.SpeakerManager] ") + line + "\n"), std::string::npos) << line;
  }
  // The missing-segment message includes the random UUID, so only its fixed tail is matched.
  EXPECT_NE(text.find(" not found in speaker 1\n"), std::string::npos);
}

// Speakers updated strictly before the cutoff date are removed, and "new", updated exactly at the
// cutoff, stays. The seconds overload then keeps "new" because its updatedAt lies within the last
// hour.
TEST(SpeakerManager, inactivityUsesUpdatedAt) {
  auto db = defaults();
  db.initializeKnownSpeakers({known("old", 0), known("new", 1)}, SpeakerInitializationMode::skip, true);
  const Date cut = std::chrono::system_clock::now();
  // speakerDatabase is reachable directly, which lets the test backdate updatedAt.
  db.speakerDatabase.at("old").updatedAt = cut - std::chrono::hours(2);
  db.speakerDatabase.at("new").updatedAt = cut;
  db.removeSpeakersInactive(cut, true);
  EXPECT_EQ(db.speakerIds(), std::vector<std::string>{"new"});
  db.removeSpeakersInactive(3600.0, true);
  EXPECT_EQ(db.speakerIds(), std::vector<std::string>{"new"});
}

TEST(SpeakerManager, listingsAndStatistics) {
  auto db = defaults();
  EXPECT_EQ(db.getGlobalSpeakerStats().totalSpeakers, 0);
  db.initializeKnownSpeakers({known("2", 0), known("10", 1), known("alice", 2)}, SpeakerInitializationMode::skip, true);
  // speakerIds sorts as strings, so "10" comes before "2".
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"10", "2", "alice"}));
  EXPECT_EQ(db.getCurrentSpeakerNames(), db.speakerIds());
  EXPECT_EQ(db.findSpeakers([](const Speaker& s) { return s.id() != "2"; }).size(), 2u);

  // averageConfidence is the mean update count divided by 10, capped at 1: (15 + 9) / 2 / 10 = 1.2
  // becomes 1, and later (1 + 2) / 2 / 10 = 0.15. A cap on each speaker would give 0.95 instead,
  // so the cap applies to the mean. speakersWithHistory counts only a, because b's history is
  // cleared, and totalDuration is 5 + 5.
  auto two = defaults();
  Speaker a = known("1", 0);
  a.updateCount = 15;
  Speaker b = known("2", 1);
  b.updateCount = 9;
  b.rawEmbeddings.clear();
  two.initializeKnownSpeakers({a, b}, SpeakerInitializationMode::skip, true);
  const auto stats = two.getGlobalSpeakerStats();
  EXPECT_EQ(stats.totalSpeakers, 2);
  EXPECT_FLOAT_EQ(stats.totalDuration, 10.0f);
  EXPECT_FLOAT_EQ(stats.averageConfidence, 1.0f);  // 1.2 capped
  EXPECT_EQ(stats.speakersWithHistory, 1);
  two.speakerDatabase.at("1").updateCount = 1;
  two.speakerDatabase.at("2").updateCount = 2;
  EXPECT_FLOAT_EQ(two.getGlobalSpeakerStats().averageConfidence, 0.15f);
}

}  // namespace
}  // namespace VoxLattice
