/*
 * Tests loading a voice style from builder-written files. It checks flattened sizes, dims and the
 * file-stem name, and that a short value count still loads. It checks a JSON round trip of the
 * decoded data. It also checks that missing files, bad content, out-of-range numbers and wrong
 * shapes throw the expected error kind and message prefix.
 */
#include "speech/tts/voices/supertonic/Supertonic3VoiceStyle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "speech/tts/voices/supertonic/Supertonic3Error.h"
#include "testing/Supertonic3ModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::Supertonic3StyleSpec;

// A well-formed style whose "style_ttl" names other dims.
std::string withTtlDims(const std::vector<std::int64_t>& dims) {
  // Starts from the builder's default style, so only the dims differ from a file that loads.
  auto json = nlohmann::json::parse(voxl::testing::supertonic3VoiceStyleJson({}));
  json["style_ttl"]["dims"] = dims;
  return json.dump();
}

// A well-formed style whose first "style_ttl" value is the given JSON number.
std::string withFirstTtlValue(double value) {
  auto json = nlohmann::json::parse(voxl::testing::supertonic3VoiceStyleJson({}));
  // Replaces the very first scalar of the nested data, leaving every other value and the dims
  // intact.
  json["style_ttl"]["data"][0][0][0] = value;
  return json.dump();
}

TEST(Supertonic3VoiceStyle, loadsFlattenedValuesNamedAfterTheFile) {
  voxl::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "voices");
  const auto path = voxl::testing::writeSupertonic3VoiceStyle(dir.path() / "voices" / "voice-a.json", {.value = 0.5f});
  const auto style = Supertonic3VoiceStyle::load(path);
  EXPECT_EQ(style.name, "voice-a");
  // 12800 is 1 × 50 × 256 and 128 is 8 × 16, the flattened sizes of the two components.
  EXPECT_EQ(style.ttlValues.size(), 12800u);
  EXPECT_EQ(style.dpValues.size(), 128u);
  EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
  EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));
  EXPECT_EQ(style.ttlValues.back(), 0.5f);

  // A value count that disagrees with the dims still loads.
  const auto short_ = Supertonic3VoiceStyle::load(
      voxl::testing::writeSupertonic3VoiceStyle(dir.path() / "short.json", {.ttlValuesMissing = 1}));
  // One value missing gives 12799 values under the unchanged dims. load does not compare the count
  // with the dims.
  EXPECT_EQ(short_.ttlValues.size(), 12799u);

  const auto data = Supertonic3VoiceStyleData::fromJson(voxl::testing::supertonic3VoiceStyleJson({}));
  // Round trip: decoding toJson output must reproduce the same data, compared member by member
  // through the defaulted equality.
  EXPECT_EQ(Supertonic3VoiceStyleData::fromJson(data.toJson()), data);
}

TEST(Supertonic3VoiceStyle, refusesMissingFilesBadContentAndWrongShapes) {
  voxl::testing::TempDir dir;
  struct Case {
    const char* name;
    // An empty content marks the missing-file case: nothing is written, so the open fails.
    std::string content;  // empty: no file
    Supertonic3Error::Kind kind;
    std::string messageStart;
  };
  const auto file = [&](const char* name) { return (dir.path() / name).string(); };
  // Messages are compared by prefix. The missing-file text comes from the platform's strerror, and
  // decode messages continue with parser-specific detail.
  const std::vector<Case> cases = {
      {"missing.json", "", Supertonic3Error::Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + file("missing.json") + ": No such file"},
      {"no-type.json", voxl::testing::supertonic3VoiceStyleJson({.omitDpType = true}),
       Supertonic3Error::Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + file("no-type.json") + ": decode: "},
      {"not-json.json", "{", Supertonic3Error::Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + file("not-json.json") + ": decode: "},
      {"huge.json", withFirstTtlValue(-1e300), Supertonic3Error::Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + file("huge.json") +
           ": decode: style_ttl.data holds -1e+300, outside the float range"},
      {"batch2.json", voxl::testing::supertonic3VoiceStyleJson({.ttlDims = {2, 50, 256}}),
       Supertonic3Error::Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [2, 50, 256]"},
      {"rank2.json", withTtlDims({50, 256}), Supertonic3Error::Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
      {"dp.json", voxl::testing::supertonic3VoiceStyleJson({.dpDims = {1, 4, 16}}),
       Supertonic3Error::Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 4, 16]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) std::ofstream(dir.path() / c.name) << c.content;
    try {
      Supertonic3VoiceStyle::load(dir.path() / c.name);
      ADD_FAILURE() << "loaded";
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.kind(), c.kind);
      // Only the leading part of what() is checked, so extra detail after the prefix does not
      // break the test.
      EXPECT_EQ(std::string(error.what()).substr(0, c.messageStart.size()), c.messageStart);
    }
  }
}

}  // namespace
}  // namespace VoxLattice
