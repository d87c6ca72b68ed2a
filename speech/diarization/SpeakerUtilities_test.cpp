/*
 * Checks the stateless speaker arithmetic case by case: distances and quality checks on small
 * basis vectors, the join and refine bands of the decision, the closest-candidate search,
 * validated creation, blending, the bounded raw-embedding lists, segment updates, merging and
 * averaging. Each refusal is checked by its absent, failed or infinite result, and often by its
 * log text too. Each test that expects log text captures standard error with OutputCapture before
 * it makes the calls. The helpers axis and entries build basis vectors and histories stamped one
 * second apart, so every expected value can be worked out by hand.
 */
#include "speech/diarization/SpeakerUtilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "testing/OutputCapture.h"

namespace VoxLattice {
namespace {

// Refused distances are exactly positive infinity, so they are compared with EXPECT_EQ against
// this value rather than with a float tolerance.
constexpr float kUtilityInf = std::numeric_limits<float>::infinity();
const Date kBase = Date(std::chrono::seconds(1'700'000'000));

// Basis vector i of the given length, multiplied by scale; i must be below length. Scales such as
// 2 or 3 show that a result comes back normalised to axis(i).
std::vector<float> axis(std::size_t i, std::size_t length = 4, float scale = 1.0f) {
  std::vector<float> v(length, 0.0f);
  v[i] = scale;
  return v;
}

// Entry i gets axis(i mod 4), a fresh random segment id and the timestamp kBase + firstSecond + i,
// so each list is oldest first; for example, entries(3, 100) gives axes 0, 1 and 2 at seconds 100,
// 101 and 102.
std::vector<RawEmbedding> entries(int count, int firstSecond = 0) {
  std::vector<RawEmbedding> out;
  for (int i = 0; i < count; ++i) {
    out.emplace_back(UUID::random(), axis(static_cast<std::size_t>(i % 4)),
                     kBase + std::chrono::seconds(firstSecond + i));
  }
  return out;
}

TEST(SpeakerUtilities, cosineDistance) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(axis(0), axis(0)), 0.0f);
  EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(axis(0), axis(1)), 1.0f);
  EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(axis(0), axis(0, 4, -1)), 2.0f);
  EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(axis(0, 4, 3), axis(0, 4, 5)), 0.0f);
  EXPECT_EQ(SpeakerUtilities::cosineDistance(std::vector<float>(3, 1), std::vector<float>(4, 1)), kUtilityInf);
  EXPECT_EQ(SpeakerUtilities::cosineDistance({}, {}), kUtilityInf);
  EXPECT_EQ(SpeakerUtilities::cosineDistance(std::vector<float>(4, 0), axis(0)), kUtilityInf);
  // Nearly unit vectors take the plain dot product: 1 - 0.9995 * 1, not 1 - 1.
  const std::vector<float> almostUnit{std::sqrt(0.9991f), 0, 0, 0};
  // The sum of squares 0.9991 lies inside the 0.001 band, so the division by the norms is skipped
  // and the expected distance is about 0.0005, not 0.
  EXPECT_NEAR(SpeakerUtilities::cosineDistance(almostUnit, axis(0)), 1 - std::sqrt(0.9991f), 1e-6f);
  EXPECT_EQ(SpeakerUtilities::cosineDistance(std::vector<float>{kUtilityInf, 1}, std::vector<float>{1, 1}),
            kUtilityInf);
  const std::string text = capture.text();
  // The length-mismatch line reports both counts, while the zero-magnitude case is logged at WARN
  // rather than ERROR.
  EXPECT_NE(text.find("[ERROR] [VoxLattice.SpeakerUtilities] Invalid embeddings: a.count=3, b.count=4\n"),
            std::string::npos);
  EXPECT_NE(text.find("[WARN] [VoxLattice.SpeakerUtilities] Zero magnitude embedding detected\n"), std::string::npos);
}

// The norm must be strictly above the floor: 0.1 against a floor of 0.1 fails and 0.11 passes. A
// NaN element makes the norm NaN, which fails the magnitude check and logs "nan". An infinite
// element passes the magnitude check and fails the finite check instead.
TEST(SpeakerUtilities, validateEmbedding) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding({}, 0.1f));
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{0.1f}, 0.1f));  // norm equal to the floor
  EXPECT_TRUE(SpeakerUtilities::validateEmbedding(std::vector<float>{0.11f}, 0.1f));
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{1, nan}, 0.1f));
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{1, kUtilityInf}, 0.1f));
  const std::string text = capture.text();
  EXPECT_NE(text.find("[ERROR] [VoxLattice.SpeakerUtilities] Empty embedding\n"), std::string::npos);
  EXPECT_NE(text.find("Low magnitude embedding: 0.1\n"), std::string::npos);
  EXPECT_NE(text.find("Low magnitude embedding: nan\n"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] [VoxLattice.SpeakerUtilities] Embedding contains NaN or Inf\n"), std::string::npos);
}

// Each row fixes a distance, a duration and a preset, and the expected flags and reason. Under
// macOS a 0.1 distance joins even at 0.1 s but refines only from 4 s, while a 0.5 distance needs
// the 1 s segment minimum to join.
TEST(SpeakerUtilities, shouldAssignSpeakerBands) {
  struct Case {
    float distance;
    float duration;
    AssignmentConfig config;
    bool assign;
    bool update;
    const char* reason;
  };
  const auto mac = AssignmentConfig::macOS();
  // The row at 0.65 is refused because joining needs a distance strictly below the limit; the iOS
  // limit of 0.55 refuses the 0.6 that macOS would accept.
  const Case cases[] = {
      {0.1f, 2.0f, mac, true, false, "Very high confidence match"},
      {0.1f, 0.1f, mac, true, false, "Very high confidence match"},
      {0.1f, 4.0f, mac, true, true, "Very high confidence match"},
      {0.4f, 5.0f, mac, true, true, "Sufficient confidence and duration"},
      {0.45f, 4.0f, mac, true, true, "Sufficient confidence and duration"},  // limits are inclusive
      {0.5f, 5.0f, mac, true, false, "Sufficient confidence and duration"},
      {0.5f, 1.0f, mac, true, false, "Sufficient confidence and duration"},
      {0.5f, 0.5f, mac, false, false, "Duration too short"},
      {0.65f, 5.0f, mac, false, false, "Distance too far"},
      {1.5f, 5.0f, mac, false, false, "Distance too far"},
      {0.6f, 5.0f, AssignmentConfig::iOS(), false, false, "Distance too far"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the trace labels any failure with the row's distance and
    // duration.
    SCOPED_TRACE(testing::Message() << c.distance << " " << c.duration);
    const auto decision = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, c.config);
    EXPECT_EQ(decision.shouldAssign, c.assign);
    EXPECT_EQ(decision.shouldUpdate, c.update);
    EXPECT_EQ(decision.reason, c.reason);
    // Confidence is 1 - distance even for refused rows, for example -0.5 at a distance of 1.5.
    EXPECT_FLOAT_EQ(decision.confidence, 1 - c.distance);
  }
  // The defaulted operator== compares all four thresholds.
  EXPECT_EQ(AssignmentConfig::current(), AssignmentConfig::macOS());
}

TEST(SpeakerUtilities, findClosestSpeaker) {
  // Candidate c matches axis 0 exactly at distance 0 even though it is listed last.
  const std::vector<Speaker> candidates{Speaker("a", "A", axis(1)), Speaker("b", "B", axis(2)),
                                        Speaker("c", "C", axis(0))};
  const auto closest = SpeakerUtilities::findClosestSpeaker(axis(0), candidates);
  ASSERT_TRUE(closest.speaker.has_value());
  EXPECT_EQ(closest.speaker->id(), "c");
  EXPECT_FLOAT_EQ(closest.distance, 0.0f);
  // a and b are both at distance 1 from axis 3: the first wins.
  EXPECT_EQ(SpeakerUtilities::findClosestSpeaker(axis(3), candidates).speaker->id(), "a");

  // Capture starts here because the length-mismatched query below makes cosineDistance log once
  // for each candidate.
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  // A 3-long query against 4-long candidates gives an infinite distance for every candidate; only
  // a finite, strictly smaller distance is taken, so no speaker and an infinite distance come
  // back, just as they do for an empty candidate list.
  const auto none = SpeakerUtilities::findClosestSpeaker(std::vector<float>(3, 1), candidates);
  EXPECT_FALSE(none.speaker.has_value());
  EXPECT_EQ(none.distance, kUtilityInf);
  EXPECT_FALSE(SpeakerUtilities::findClosestSpeaker(axis(0), {}).speaker.has_value());
}

TEST(SpeakerUtilities, createSpeakerChecksDurationAndQuality) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const auto mac = AssignmentConfig::macOS();
  // 3.9 s is under the 4 s minSpeakerDuration, and an all-zero vector fails the quality checks;
  // both return nothing.
  EXPECT_FALSE(SpeakerUtilities::createSpeaker("3", std::nullopt, 3.9f, axis(0), mac).has_value());
  EXPECT_FALSE(SpeakerUtilities::createSpeaker("3", std::nullopt, 5.0f, std::vector<float>(4, 0), mac).has_value());
  // Exactly 4.0 s is accepted because the limit is inclusive. The scale-2 vector ends up at unit
  // length as axis(0), the count starts at 1, the history is empty, and an absent name becomes
  // "Speaker 3".
  const auto created = SpeakerUtilities::createSpeaker("3", std::nullopt, 4.0f, axis(0, 4, 2), mac);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->name, "Speaker 3");
  EXPECT_EQ(created->updateCount, 1);
  EXPECT_EQ(created->currentEmbedding, axis(0));
  EXPECT_EQ(created->duration, 4.0f);
  EXPECT_TRUE(created->rawEmbeddings.empty());

  // The refusal carries its reason as text, with the minimum printed as 4.0. A success keeps the
  // given name "Ann" instead of the default.
  const auto failure = SpeakerUtilities::validateSpeakerCreation("3", "Ann", 2.5f, axis(0), mac);
  ASSERT_TRUE(std::holds_alternative<SpeakerCreationFailure>(failure));
  EXPECT_EQ(std::get<SpeakerCreationFailure>(failure).reason, "Duration 2.5 < minimum 4.0");
  const auto success = SpeakerUtilities::validateSpeakerCreation("3", "Ann", 4.5f, axis(0, 4, 3), mac);
  ASSERT_TRUE(std::holds_alternative<SpeakerCreationParams>(success));
  EXPECT_EQ(std::get<SpeakerCreationParams>(success).name, "Ann");

  const std::string text = capture.text();
  // createSpeaker logs the same reason behind the prefix "Failed to create speaker:".
  EXPECT_NE(text.find("[ERROR] [VoxLattice.SpeakerUtilities] Failed to create speaker: Duration 3.9 < minimum 4.0\n"),
            std::string::npos);
  EXPECT_NE(text.find("Failed to create speaker: Invalid embedding: failed quality checks\n"), std::string::npos);
}

TEST(SpeakerUtilities, updateEmbeddingBlends) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const auto blended = SpeakerUtilities::updateEmbedding(axis(0, 4, 2), axis(1, 4, 3), 0.9f);
  ASSERT_TRUE(blended.has_value());
  // Both inputs are normalised before blending, so their scales of 2 and 3 drop out: 0.9·(1,0) +
  // 0.1·(0,1) = (0.9, 0.1), whose norm sqrt(0.82) ≈ 0.9055 gives about (0.9939, 0.1104).
  const float n = std::sqrt(0.81f + 0.01f);
  EXPECT_NEAR((*blended)[0], 0.9f / n, 1e-6f);
  EXPECT_NEAR((*blended)[1], 0.1f / n, 1e-6f);
  // Empty input, unequal lengths (3 against 4) and an all-zero new vector are all refused.
  EXPECT_FALSE(SpeakerUtilities::updateEmbedding({}, axis(0), 0.9f).has_value());
  EXPECT_FALSE(SpeakerUtilities::updateEmbedding(axis(0, 3), axis(0), 0.9f).has_value());
  EXPECT_FALSE(SpeakerUtilities::updateEmbedding(axis(0), std::vector<float>(4, 0), 0.9f).has_value());
  EXPECT_NE(capture.text().find("Invalid embeddings for update\n"), std::string::npos);
}

TEST(SpeakerUtilities, rawEmbeddingLists) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const UUID id = UUID::random();
  const Date at = kBase + std::chrono::hours(1);
  struct Case {
    int existing;
    std::size_t size;
    bool recalculate;
  };
  // Each row gives the existing count, the expected size and the expected recalculation flag. The
  // flag is false for resulting sizes 1 and 2 and true for 3 and 50. At 50 the oldest entry is
  // dropped, so the size stays 50.
  for (const Case& c : {Case{0, 1, false}, Case{1, 2, false}, Case{2, 3, true}, Case{50, 50, true}}) {
    SCOPED_TRACE(c.existing);
    const auto added = SpeakerUtilities::addRawEmbedding(entries(c.existing), id, axis(0, 4, 2), at, 50);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->updated.size(), c.size);
    EXPECT_EQ(added->shouldRecalculate, c.recalculate);
    EXPECT_EQ(added->updated.back().segmentId(), id);
    // The scale-2 input is stored at unit length.
    EXPECT_EQ(added->updated.back().embedding(), axis(0));
  }
  const auto full = entries(50);
  // In an oldest-first full list the dropped entry is the front one, full[0], so full[1] becomes
  // the new front.
  const auto rolled = SpeakerUtilities::addRawEmbedding(full, id, axis(0), at, 50);
  EXPECT_EQ(rolled->updated.front().segmentId(), full[1].segmentId());

  // A latest-first list (as merging leaves it) loses its oldest entry, the last one.
  std::vector<RawEmbedding> latestFirst(full.rbegin(), full.rend());
  const auto afterMerge = SpeakerUtilities::addRawEmbedding(latestFirst, id, axis(0), at, 50);
  // The oldest entry is picked by timestamp, not by position. Dropping full[0] from the back
  // leaves full[49] through full[1] in indices 0 to 48, and the new entry goes at index 49.
  EXPECT_EQ(afterMerge->updated.front().segmentId(), full[49].segmentId());
  EXPECT_EQ(afterMerge->updated[48].segmentId(), full[1].segmentId());

  // An all-zero vector is refused, and the warning names the segment id.
  EXPECT_FALSE(SpeakerUtilities::addRawEmbedding(full, id, std::vector<float>(4, 0), at, 50).has_value());
  EXPECT_NE(
      capture.text().find("[WARN] [VoxLattice.SpeakerUtilities] Invalid embedding for segment " + id.string() + "\n"),
      std::string::npos);

  const auto two = entries(2);
  // Removing one of two entries returns it and asks for recalculation because one entry remains.
  const auto removed = SpeakerUtilities::removeRawEmbedding(two, two[1].segmentId());
  EXPECT_EQ(removed.updated.size(), 1u);
  EXPECT_EQ(removed.removed->segmentId(), two[1].segmentId());
  EXPECT_TRUE(removed.shouldRecalculate);
  // Removing the last entry leaves an empty list and no recalculation.
  const auto last = SpeakerUtilities::removeRawEmbedding(removed.updated, two[0].segmentId());
  EXPECT_TRUE(last.updated.empty());
  EXPECT_FALSE(last.shouldRecalculate);
  // An unknown id returns the list unchanged, with nothing removed and no recalculation.
  const auto unknown = SpeakerUtilities::removeRawEmbedding(two, UUID::random());
  EXPECT_EQ(unknown.updated.size(), 2u);
  EXPECT_FALSE(unknown.removed.has_value());
  EXPECT_FALSE(unknown.shouldRecalculate);
}

TEST(SpeakerUtilities, updateSpeakerWithSegment) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const UUID id = UUID::random();
  // A 0.5 s segment under the 1 s minimum is refused, and so is an all-zero segment embedding.
  EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axis(0), {}, 3, 0.5f, axis(1), id, 0.9f, 1.0f));
  EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axis(0), {}, 3, 2, std::vector<float>(4, 0), id, 0.9f, 1));
  // The durations add to 3 + 2 = 5. The two-entry history grows to three with axis(1) at unit
  // length, which asks for recalculation. The main embedding blends 0.9·axis(0) with 0.1·axis(1)
  // and divides by sqrt(0.82).
  const auto result = SpeakerUtilities::updateSpeakerWithSegment(axis(0), entries(2), 3, 2, axis(1, 4, 4), id, 0.9f, 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->updatedRawEmbeddings.size(), 3u);
  EXPECT_EQ(result->updatedRawEmbeddings.back().embedding(), axis(1));
  EXPECT_TRUE(result->shouldRecalculate);
  EXPECT_FLOAT_EQ(result->updatedDuration, 5.0f);
  ASSERT_TRUE(result->updatedMainEmbedding.has_value());
  EXPECT_NEAR((*result->updatedMainEmbedding)[1], 0.1f / std::sqrt(0.82f), 1e-6f);
  // A main embedding of another length: no blend, the rest still comes back.
  const auto mismatch = SpeakerUtilities::updateSpeakerWithSegment(axis(0, 3), {}, 3, 2, axis(1), id, 0.9f, 1);
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_FALSE(mismatch->updatedMainEmbedding.has_value());
  // The raw entry is still added to the empty history, and a one-entry result does not ask for
  // recalculation.
  EXPECT_EQ(mismatch->updatedRawEmbeddings.size(), 1u);
  EXPECT_FALSE(mismatch->shouldRecalculate);
}

TEST(SpeakerUtilities, mergeAndAverage) {
  // a holds 30 entries at seconds 100 to 129 and b holds 20 at seconds 0 to 19. Together they make
  // exactly 50, so order is kept with a first, and the durations add to 2 + 3 = 5.
  const auto a = entries(30, 100);
  const auto b = entries(20, 0);
  const auto merged = SpeakerUtilities::mergeSpeakers(a, 2, b, 3, 50);
  EXPECT_EQ(merged.mergedRaw.size(), 50u);
  EXPECT_EQ(merged.mergedRaw.front().segmentId(), a.front().segmentId());
  EXPECT_FLOAT_EQ(merged.mergedDuration, 5.0f);
  ASSERT_TRUE(merged.newMainEmbedding.has_value());

  // 51 entries exceed the capacity of 50, so the 50 latest are kept latest first: a's entry at
  // second 129 leads and b's entry at second 0 is dropped.
  const auto capped = SpeakerUtilities::mergeSpeakers(a, 2, entries(21, 0), 3, 50);
  EXPECT_EQ(capped.mergedRaw.size(), 50u);
  EXPECT_EQ(capped.mergedRaw.front().segmentId(), a.back().segmentId());  // latest first

  // A capacity of 0 keeps no entries, so there is nothing to average and no main embedding.
  const auto none = SpeakerUtilities::mergeSpeakers(a, 2, b, 3, 0);
  EXPECT_TRUE(none.mergedRaw.empty());
  EXPECT_FALSE(none.newMainEmbedding.has_value());
  // Empty histories give no main embedding, but the durations still add to 3.5.
  const auto empty = SpeakerUtilities::mergeSpeakers({}, 1.5f, {}, 2, 50);
  EXPECT_FALSE(empty.newMainEmbedding.has_value());
  EXPECT_FLOAT_EQ(empty.mergedDuration, 3.5f);

  EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}).has_value());
  // The first vector fixes the length at 256, so the 128-long one is skipped. The mean of e0 and
  // e1 is (0.5, 0.5), which normalises to sqrt(0.5) in each component.
  const std::vector<std::vector<float>> mixed{axis(0, 256), axis(0, 128), axis(1, 256)};
  const auto mean = SpeakerUtilities::averageEmbeddings(mixed);
  ASSERT_EQ(mean->size(), 256u);
  EXPECT_NEAR((*mean)[0], std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR((*mean)[1], std::sqrt(0.5f), 1e-6f);
}

}  // namespace
}  // namespace VoxLattice
