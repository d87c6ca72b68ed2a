/*
 * Builds model descriptions from name and shape pairs and checks discovery. It covers
 * classification by shape, ordering by parsed numbers with text tie-breaks and absent keys last,
 * and the order of the count checks. It also covers the flowlm-only outputs, trailingNumber's
 * digit and overflow edge cases, and reading the description of a model loaded from a temporary
 * folder.
 */
#include "speech/tts/pockettts/PocketTtsLayerKeys.h"

#include <gtest/gtest.h>

#include "testing/PocketTtsModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLFeatureDescription;
using platform::ml::MLModelDescription;
using Kind = PocketTtsLayerKeys::ModelKind;
using Shape = std::vector<std::int64_t>;

const Shape kCache{2, 1, 512, 16, 64};
const Shape kPosition{1};
const Shape kTransformer{1, 1, 1024};
const Shape kEos{1, 1, 1};

// Every description also gets a string-typed output whose name looks like a cache. Each test
// therefore also checks that non-array outputs are ignored whatever their name.
MLModelDescription outputs(const std::vector<std::pair<std::string, Shape>>& features) {
  std::vector<MLFeatureDescription> out;
  for (const auto& [name, shape] : features) {
    MLFeatureDescription feature;
    feature.name = name;
    feature.type = platform::ml::MLFeatureType::multiArray;
    feature.multiArrayConstraint = platform::ml::MLMultiArrayConstraint{shape};
    out.push_back(feature);
  }
  MLFeatureDescription noArray;
  noArray.name = "new_cache_1_text";
  noArray.type = platform::ml::MLFeatureType::string;
  out.push_back(noArray);
  return MLModelDescription({}, out, {}, {});
}

TEST(PocketTtsLayerKeysTest, outputsAreFoundByShapeAndOrderedByTheirNumbers) {
  // "new_cache_0_z" has a different last dimension and "narrow" matches no shape, so exactly five
  // caches and five positions are found.
  const auto description = outputs({
      {"new_cache_5", kCache},     // no underscore after the number: no index
      {"new_cache_10_x", kCache},  // index 4, like new_cache_9_x: string order puts it first
      {"new_cache_9_x", kCache},
      {"new_cache_b", kCache},                 // no index
      {"new_cache_3_k", kCache},               // index 1
      {"new_cache_0_z", {2, 1, 512, 16, 32}},  // not a cache shape
      {"position_10", kPosition},
      {"pos", kPosition},
      {"position_2", kPosition},
      {"offset_007", kPosition},
      {"pos_\u216B", kPosition},  // a Roman numeral is numeric but no ASCII digit: no number
      {"hidden", kTransformer},
      {"narrow", {1, 1, 32}},
      {"logit", kEos},
  });
  const PocketTtsLayerKeys keys = PocketTtsLayerKeys::discover(description, Kind::flowlm, 5, "flowlm_step");
  // Index 1 comes first. The two index-4 names tie and are ordered by text, where "1" precedes
  // "9". The indexless "new_cache_5" and "new_cache_b" come last, in text order.
  EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_3_k", "new_cache_10_x", "new_cache_9_x", "new_cache_5",
                                                      "new_cache_b"}));
  // The parsed numbers 2, 7 and 10 come first. Then come the absent keys "pos" and "pos_Ⅻ", and
  // "pos" sorts first as the shorter prefix.
  EXPECT_EQ(keys.positionKeys,
            (std::vector<std::string>{"position_2", "offset_007", "position_10", "pos", "pos_\u216B"}));
  EXPECT_EQ(keys.transformerOut, "hidden");
  EXPECT_EQ(keys.eosLogit, "logit");

  // The same description read as cond gives the same ordering but no flow outputs.
  const PocketTtsLayerKeys cond = PocketTtsLayerKeys::discover(description, Kind::cond, 5, "cond_step");
  EXPECT_EQ(cond.cacheKeys, keys.cacheKeys);
  EXPECT_EQ(cond.transformerOut, std::nullopt);
  EXPECT_EQ(cond.eosLogit, std::nullopt);
}

TEST(PocketTtsLayerKeysTest, countsAndFlowOutputsAreCheckedInOrder) {
  std::vector<std::pair<std::string, Shape>> layers24;
  // The odd numbers 1 to 47 map to layer indices 0 to 23, so every cache is indexed and only the
  // position count is short.
  for (int i = 0; i < 24; ++i) layers24.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_k", kCache});
  for (int i = 0; i < 23; ++i) layers24.push_back({"position_" + std::to_string(i), kPosition});
  struct Case {
    const char* label;
    MLModelDescription description;
    Kind kind;
    int layers;
    PocketTtsLayerKeys::DiscoveryError::Kind error;
    std::string message;
  };
  // This case has three caches against two expected and no positions at all. The cache check runs
  // first, so shapeMismatch is reported.
  const Case cases[] = {
      {"too many caches and too few positions",
       outputs({{"new_cache_1_a", kCache}, {"new_cache_2_a", kCache}, {"new_cache_3_a", kCache}}), Kind::cond, 2,
       PocketTtsLayerKeys::DiscoveryError::Kind::shapeMismatch,
       "PocketTTS layer-key discovery on cond_step: expected 2 cache outputs, found 3"},
      {"24 caches, 23 positions", outputs(layers24), Kind::cond, 24,
       PocketTtsLayerKeys::DiscoveryError::Kind::positionMismatch,
       "PocketTTS layer-key discovery on cond_step: 24 cache outputs but 23 position outputs"},
      {"flow step without logit", outputs({{"new_cache_1_a", kCache}, {"position", kPosition}, {"h", kTransformer}}),
       Kind::flowlm, 1, PocketTtsLayerKeys::DiscoveryError::Kind::missingFlowLMOutputs,
       "PocketTTS cond_step missing flowlm outputs (transformer=true, eos=false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      PocketTtsLayerKeys::discover(c.description, c.kind, c.layers, "cond_step");
      // Reached only if discover returned instead of throwing.
      ADD_FAILURE() << "discovered";
    } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
      EXPECT_EQ(error.kind(), c.error);
      EXPECT_EQ(error.errorDescription(), c.message);
    }
  }
}

TEST(PocketTtsLayerKeysTest, trailingNumbers) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> number;
  };
  // The maximum int64 value fits exactly, while the next value up is absent. A trailing
  // Arabic-Indic digit is numeric but not ASCII, so it is rejected. "a1½" ends in a numeric
  // non-digit. "a½1" has the run "½1", so it is absent even though it ends in an ASCII digit.
  const Case cases[] = {{"position_7", 7},
                        {"x007", 7},
                        {"9223372036854775807", 9223372036854775807},
                        {"a9223372036854775808", std::nullopt},
                        {"pos", std::nullopt},
                        {"", std::nullopt},
                        {"a\u0663", std::nullopt},   // Arabic-Indic three
                        {"a1\u00BD", std::nullopt},  // one and a half
                        {"a\u00BD1", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(c.name), c.number);
  }
}

TEST(PocketTtsLayerKeysTest, readsALoadedModelsDescription) {
  voxl::testing::TempDir dir;
  // The outputs are written out of order so the loaded model's description has to be sorted by
  // discovery.
  const auto folder = voxl::testing::writeShapedModel(dir.path(), "flowlm_step", {{"sequence", {1, 1, 32}}},
                                                      {{"new_cache_3_v", kCache},
                                                       {"new_cache_1_v", kCache},
                                                       {"pos_1", kPosition},
                                                       {"pos_0", kPosition},
                                                       {"eos", kEos},
                                                       {"out", kTransformer}});
  const auto model = platform::ml::MLModel::load(folder);
  const PocketTtsLayerKeys keys = PocketTtsLayerKeys::discover(*model, Kind::flowlm, 2, "flowlm_step");
  // The aggregate order is cacheKeys, positionKeys, transformerOut, eosLogit, compared with the
  // defaulted ==.
  EXPECT_EQ(keys, (PocketTtsLayerKeys{{"new_cache_1_v", "new_cache_3_v"}, {"pos_0", "pos_1"}, "out", "eos"}));
}

}  // namespace
}  // namespace VoxLattice
