/*
 * Tests the Speaker model: construction with a normalised embedding and defaults, identity by id
 * alone, and updates that ignore weak embeddings. It also covers the raw history bounded at 50 by
 * dropping its oldest entry, including after a merge, then merging, removal and recalculation. The
 * remaining tests cover the SendableSpeaker snapshot with its numeric ids and labels, and the JSON
 * round trip with its refusals. The helpers stamp each entry at a whole second after kSpeakerBase
 * and read those seconds back, so checks on order compare small integers.
 */
#include "speech/diarization/Speaker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <unordered_set>

namespace VoxLattice {
namespace {

using namespace std::chrono_literals;

// A base time well in the past, so "now" is always later.
const Date kSpeakerBase = Date(std::chrono::seconds(978307200 + 700'000'000));

// Unlike axis() in the utility tests, the index wraps modulo the length.
std::vector<float> speakerAxis(std::size_t i, std::size_t length = 4, float scale = 1.0f) {
  std::vector<float> v(length, 0.0f);
  v[i % length] = scale;
  return v;
}

// Each entry gets a fresh random segment id; its second doubles as a label that secondsOf reads
// back.
RawEmbedding entryAt(int second, std::size_t axisIndex = 0, std::size_t length = 4) {
  return RawEmbedding(UUID::random(), speakerAxis(axisIndex, length), kSpeakerBase + std::chrono::seconds(second));
}

// Whole seconds since kSpeakerBase, so entryAt(50) reads back as 50.
std::vector<int> secondsOf(const std::vector<RawEmbedding>& history) {
  std::vector<int> out;
  for (const auto& e : history) out.push_back(static_cast<int>((e.timestamp() - kSpeakerBase) / 1s));
  return out;
}

// (3, 4) divided by its norm 5 gives (0.6, 0.8). With no id given, the speaker gets an upper-case
// UUID string, and the absent name defaults to that id.
TEST(Speaker, constructionNormalisesAndDefaults) {
  const Speaker speaker(std::nullopt, std::nullopt, std::vector<float>{3, 4}, 2.5f);
  EXPECT_TRUE(
      std::regex_match(speaker.id(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(speaker.name, speaker.id());
  EXPECT_EQ(speaker.currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(speaker.duration, 2.5f);
  EXPECT_EQ(speaker.updateCount, 1);
  EXPECT_TRUE(speaker.rawEmbeddings.empty());
  EXPECT_FALSE(speaker.isPermanent);

  // Identity is the id alone.
  const Speaker a("7", "A", speakerAxis(0), 1.0f);
  const Speaker b("7", "B", speakerAxis(1), 9.0f);
  // Equality and hashing both ignore name, embedding and duration.
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
  EXPECT_NE(a, Speaker("8", "A", speakerAxis(0), 1.0f));
}

// The second vector has norm 0.1 and is still refused. Neither vector changes the duration, the
// count, updatedAt or the history.
TEST(Speaker, weakEmbeddingsChangeNothing) {
  for (const auto& weak : {std::vector<float>(4, 0.0f), std::vector<float>{0.06f, 0.08f, 0, 0}}) {
    Speaker speaker("1", "Speaker 1", speakerAxis(0), 3.0f, kSpeakerBase, kSpeakerBase);
    speaker.updateMainEmbedding(2.0f, weak, UUID::random(), 0.9f);
    EXPECT_EQ(speaker.duration, 3.0f);
    EXPECT_EQ(speaker.updateCount, 1);
    EXPECT_EQ(speaker.updatedAt, kSpeakerBase);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
  }
  // An entry is normalised when built, so only an all-zero one stays unusable.
  Speaker speaker("1", "Speaker 1", speakerAxis(0), 3.0f, kSpeakerBase, kSpeakerBase);
  // A zero entry is neither stored nor counted as an update, so updatedAt stays put.
  speaker.addRawEmbedding(RawEmbedding(UUID::random(), std::vector<float>(4, 0.0f), kSpeakerBase));
  EXPECT_TRUE(speaker.rawEmbeddings.empty());
  EXPECT_EQ(speaker.updatedAt, kSpeakerBase);
}

TEST(Speaker, updateMainEmbeddingBlendsTheHistoryMeanWithTheNewObservation) {
  Speaker speaker("1", "Speaker 1", speakerAxis(0), 3.0f, kSpeakerBase, kSpeakerBase);
  // The history holds e0, and the update appends e1 before taking the mean.
  speaker.addRawEmbedding(entryAt(0, 0));
  speaker.updateMainEmbedding(2.0f, speakerAxis(1, 4, 5.0f), UUID::random(), 0.9f);
  // History mean (0.5, 0.5) normalised, blended 0.9 / 0.1 with (0, 1), normalised.
  const float h = std::sqrt(0.5f);
  // With h ≈ 0.7071, x ≈ 0.6364, y ≈ 0.7364 and n ≈ 0.9733, the result is about (0.654, 0.757).
  const float x = 0.9f * h, y = 0.9f * h + 0.1f;
  const float n = std::sqrt(x * x + y * y);
  EXPECT_NEAR(speaker.currentEmbedding[0], x / n, 1e-6f);
  EXPECT_NEAR(speaker.currentEmbedding[1], y / n, 1e-6f);
  // The duration grows to 3 + 2 and the count from 1 to 2.
  EXPECT_EQ(speaker.duration, 5.0f);
  EXPECT_EQ(speaker.updateCount, 2);
  ASSERT_EQ(speaker.rawEmbeddings.size(), 2u);
  EXPECT_EQ(speaker.rawEmbeddings[1].embedding(), speakerAxis(1));  // stored at unit length
  EXPECT_GT(speaker.updatedAt, kSpeakerBase);
}

TEST(Speaker, historyIsBoundedByDroppingTheOldestEntry) {
  Speaker speaker("1", "Speaker 1", speakerAxis(0), 1.0f);
  // The 51st addition drops second 0, leaving seconds 1 to 50.
  for (int i = 0; i < 51; ++i) speaker.addRawEmbedding(entryAt(i));
  ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
  EXPECT_EQ(secondsOf(speaker.rawEmbeddings).front(), 1);
  EXPECT_EQ(secondsOf(speaker.rawEmbeddings).back(), 50);

  // A longer history (read from JSON or assigned) keeps its length.
  Speaker longer("2", "Speaker 2", speakerAxis(0), 1.0f);
  for (int i = 0; i < 60; ++i) longer.rawEmbeddings.push_back(entryAt(i));
  // One oldest entry goes out and one comes in, so a 60-long history stays at 60, with seconds 1
  // to 59 followed by 100.
  longer.addRawEmbedding(entryAt(100));
  EXPECT_EQ(longer.rawEmbeddings.size(), 60u);
  EXPECT_EQ(secondsOf(longer.rawEmbeddings).front(), 1);
  EXPECT_EQ(secondsOf(longer.rawEmbeddings).back(), 100);
}

TEST(Speaker, afterAMergeTheNextAdditionStillDropsTheOldestNotTheNewest) {
  Speaker own("1", "Speaker 1", speakerAxis(0), 1.0f);
  Speaker other("2", "Speaker 2", speakerAxis(1), 1.0f);
  for (int i = 0; i < 30; ++i) own.rawEmbeddings.push_back(entryAt(i));
  for (int i = 30; i < 51; ++i) other.rawEmbeddings.push_back(entryAt(i));
  // Seconds 0 to 29 and 30 to 50 make 51 entries, over the limit, so the merged history runs
  // latest first from 50 down to 1 and second 0 is dropped.
  own.mergeWith(other);
  ASSERT_EQ(own.rawEmbeddings.size(), 50u);
  EXPECT_EQ(secondsOf(own.rawEmbeddings).front(), 50);  // latest first after the merge
  EXPECT_EQ(secondsOf(own.rawEmbeddings).back(), 1);

  // The drop goes by timestamp: second 1 sits at the back and is removed, while the new entry is
  // appended at the end.
  own.addRawEmbedding(entryAt(200));
  const auto kept = secondsOf(own.rawEmbeddings);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), 50) << "the newest entry must survive";
  EXPECT_EQ(kept.back(), 200);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), 1), 0) << "the oldest entry goes";
}

TEST(Speaker, mergeWithKeepsOrderUpToFiftyAndAddsCounts) {
  Speaker own("1", "Speaker 1", speakerAxis(0), 2.0f, kSpeakerBase, kSpeakerBase, true);
  Speaker other("2", "Other", speakerAxis(1), 3.0f);
  other.updateCount = 4;
  for (int i = 0; i < 30; ++i) own.rawEmbeddings.push_back(entryAt(100 + i, 0));
  for (int i = 0; i < 20; ++i) other.rawEmbeddings.push_back(entryAt(i, 1));
  // 30 + 20 fits in 50, so the order stays own entries then the other's. The given name replaces
  // the old one, durations add to 2 + 3, and counts add to 1 + 4. The id, createdAt and
  // isPermanent stay those of own.
  own.mergeWith(other, std::string("Merged"));
  ASSERT_EQ(own.rawEmbeddings.size(), 50u);
  EXPECT_EQ(secondsOf(own.rawEmbeddings).front(), 100);  // own entries, then the other's
  EXPECT_EQ(secondsOf(own.rawEmbeddings)[30], 0);
  EXPECT_EQ(own.name, "Merged");
  EXPECT_EQ(own.duration, 5.0f);
  EXPECT_EQ(own.updateCount, 5);
  EXPECT_EQ(own.id(), "1");
  EXPECT_EQ(own.createdAt, kSpeakerBase);
  EXPECT_TRUE(own.isPermanent);
  // Mean of 30 x e0 and 20 x e1, normalised.
  EXPECT_NEAR(own.currentEmbedding[0], 30 / std::sqrt(30.0f * 30 + 20 * 20), 1e-6f);
  // A merge without a name keeps the current name.
  own.mergeWith(Speaker("3", "Third", speakerAxis(2), 0.0f));
  EXPECT_EQ(own.name, "Merged");
}

TEST(Speaker, removeAndRecalculate) {
  Speaker speaker("1", "Speaker 1", speakerAxis(2), 1.0f);
  const auto only = entryAt(0, 0);
  // The single entry e0 replaces the e2 main embedding, because a one-entry history's mean is that
  // entry.
  speaker.addRawEmbedding(only);
  EXPECT_EQ(speaker.currentEmbedding, speakerAxis(0));
  // An unknown id removes nothing and returns nothing.
  EXPECT_FALSE(speaker.removeRawEmbedding(UUID::random()).has_value());
  const auto removed = speaker.removeRawEmbedding(only.segmentId());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->segmentId(), only.segmentId());
  EXPECT_TRUE(speaker.rawEmbeddings.empty());
  EXPECT_EQ(speaker.currentEmbedding, speakerAxis(0));  // an empty history leaves it

  // Entries of another length than the first are left out of the mean.
  speaker.rawEmbeddings = {entryAt(0, 0, 256), entryAt(1, 0, 128), entryAt(2, 1, 256)};
  // The 128-long entry is skipped, so the mean of e0 and e1 normalises to sqrt(0.5) in each
  // component.
  speaker.recalculateMainEmbedding();
  ASSERT_EQ(speaker.currentEmbedding.size(), 256u);
  EXPECT_NEAR(speaker.currentEmbedding[0], std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(speaker.currentEmbedding[1], std::sqrt(0.5f), 1e-6f);
}

TEST(SendableSpeaker, numericIdsAndLabels) {
  struct Case {
    const char* id;
    std::optional<std::int64_t> expected;  // absent: a non-negative hash
  };
  // Decimal ids with at most one leading sign and any leading zeros map to their signed 64-bit
  // value. Trailing text, an empty id, a doubled sign or one past INT64_MAX all fall back to a
  // non-negative hash.
  const Case cases[] = {{"12", 12},
                        {"+12", 12},
                        {"007", 7},
                        {"-3", -3},
                        {"12a", {}},
                        {"", {}},
                        {"+-3", {}},
                        {"9223372036854775808", {}},
                        {"9223372036854775807", INT64_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // An empty name is passed, so only the id matters here.
    const SendableSpeaker snapshot = Speaker(c.id, "", speakerAxis(0), 1.0f).toSendable();
    if (c.expected) {
      EXPECT_EQ(snapshot.id, *c.expected);
    } else {
      EXPECT_GE(snapshot.id, 0);
    }
  }
  const SendableSpeaker named = Speaker("7", "Alice", speakerAxis(0), 1.5f).toSendable();
  // The label is the name when it is non-empty, and "Speaker #<id>" otherwise.
  EXPECT_EQ(named.label(), "Alice");
  EXPECT_EQ(named.mainEmbedding, speakerAxis(0));
  EXPECT_EQ(Speaker("7", "", speakerAxis(0), 1.0f).toSendable().label(), "Speaker #7");
  // These two snapshots differ only by name, and that is enough to make them unequal.
  EXPECT_NE(named, Speaker("7", "", speakerAxis(0), 1.0f).toSendable());
}

TEST(Speaker, jsonRoundTripWithReferenceDatesAndUpperCaseIds) {
  // The expected text shows dates as seconds with fractions, where kSpeakerBase writes as
  // 700000000.0 and +500ms as 700000000.5.
  Speaker speaker("3", "Speaker 3", std::vector<float>{0.6f, 0.8f}, 4.25f, kSpeakerBase, kSpeakerBase + 500ms, true);
  speaker.updateCount = 7;
  const auto segment = *UUID::fromString("1b4e28ba-2fa1-4d2c-883f-0016d3cca427");
  // The stored (0, 2) is written as [0.0,1.0], so the entry is normalised when built, and the
  // segment id is written upper case.
  speaker.rawEmbeddings.push_back(RawEmbedding(segment, std::vector<float>{0, 2}, kSpeakerBase + 1500ms));

  // The compact dump is compared as a whole, so key order and number formatting both matter.
  const std::string text = speaker.toJson().dump();
  EXPECT_EQ(text,
            "{\"id\":\"3\",\"name\":\"Speaker 3\",\"currentEmbedding\":[0.6,0.8],\"duration\":4.25,"
            "\"createdAt\":700000000.0,\"updatedAt\":700000000.5,\"updateCount\":7,"
            "\"rawEmbeddings\":[{\"segmentId\":\"1B4E28BA-2FA1-4D2C-883F-0016D3CCA427\",\"embedding\":[0.0,1.0],"
            "\"timestamp\":700000001.5}],\"isPermanent\":true}");

  // Every field comes back equal, the raw entries included.
  const Speaker back = Speaker::fromJson(nlohmann::json::parse(text));
  EXPECT_EQ(back.id(), "3");
  EXPECT_EQ(back.name, "Speaker 3");
  EXPECT_EQ(back.currentEmbedding, speaker.currentEmbedding);
  EXPECT_EQ(back.duration, 4.25f);
  EXPECT_EQ(back.createdAt, speaker.createdAt);
  EXPECT_EQ(back.updatedAt, speaker.updatedAt);
  EXPECT_EQ(back.updateCount, 7);
  EXPECT_EQ(back.rawEmbeddings, speaker.rawEmbeddings);
  EXPECT_TRUE(back.isPermanent);

  // Values are stored as read: not normalised, history not cut.
  auto raw = nlohmann::json::parse(text);
  raw["currentEmbedding"] = {3, 4};
  raw["rawEmbeddings"] = nlohmann::json::array();
  // Fifty-five entries are kept although additions stop at 50, and (3, 4) stays unnormalised.
  for (int i = 0; i < 55; ++i) raw["rawEmbeddings"].push_back(nlohmann::json::parse(text)["rawEmbeddings"][0]);
  const Speaker asRead = Speaker::fromJson(raw);
  EXPECT_EQ(asRead.currentEmbedding, (std::vector<float>{3, 4}));
  EXPECT_EQ(asRead.rawEmbeddings.size(), 55u);
}

TEST(Speaker, jsonReadingRefusesMissingOrMistypedValues) {
  // All nine keys are required, and a missing one throws nlohmann::json::exception.
  const auto good = nlohmann::json::parse(Speaker("3", "S", std::vector<float>{1, 0}, 1.0f).toJson().dump());
  for (const char* key : {"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
                          "rawEmbeddings", "isPermanent"}) {
    auto missing = good;
    missing.erase(key);
    EXPECT_THROW(Speaker::fromJson(missing), nlohmann::json::exception) << key;
  }
  struct Case {
    const char* key;
    nlohmann::json value;
  };
  // Wrongly typed values throw: an integer id, a null name, a mixed array, a string duration, a
  // date string, a fractional count, an integer flag and a raw entry without its keys.
  const Case mistyped[] = {{"id", 3},
                           {"name", nullptr},
                           {"currentEmbedding", {1, "x"}},
                           {"duration", "1"},
                           {"createdAt", "2024-01-01"},
                           {"updateCount", 1.5},
                           {"isPermanent", 1},
                           {"rawEmbeddings", {{"a", 1}}}};
  for (const Case& c : mistyped) {
    auto bad = good;
    bad[c.key] = c.value;
    EXPECT_ANY_THROW(Speaker::fromJson(bad)) << c.key;
  }
  auto badSegment = good;
  // An unparsable segment id throws std::invalid_argument, and a createdAt of 1e300 throws
  // std::out_of_range.
  badSegment["rawEmbeddings"] = {{{"segmentId", "not-a-uuid"}, {"embedding", {1}}, {"timestamp", 0}}};
  EXPECT_THROW(Speaker::fromJson(badSegment), std::invalid_argument);
  auto farDate = good;
  farDate["createdAt"] = 1e300;
  EXPECT_THROW(Speaker::fromJson(farDate), std::out_of_range);
}

}  // namespace
}  // namespace VoxLattice
