/*
 * Checks PocketTtsMimiKeys::discover on hand-built decoder descriptions and on a model written to
 * disk. The helpers turn name-and-shape lists into multi-array feature descriptions, so each case
 * lists only what the matching rules read.
 */
#include "speech/tts/pockettts/PocketTtsMimiKeys.h"

#include <gtest/gtest.h>

#include "testing/PocketTtsModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLFeatureDescription;
using platform::ml::MLModelDescription;
using Shape = std::vector<std::int64_t>;
using Features = std::vector<std::pair<std::string, Shape>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const Shape kAudio{1, 1, 1920};

std::vector<MLFeatureDescription> features(const Features& list) {
  std::vector<MLFeatureDescription> out;
  for (const auto& [name, shape] : list) {
    MLFeatureDescription feature;
    feature.name = name;
    feature.type = platform::ml::MLFeatureType::multiArray;
    feature.multiArrayConstraint = platform::ml::MLMultiArrayConstraint{shape};
    out.push_back(feature);
  }
  return out;
}

// The two empty arguments leave the description's remaining fields empty.
MLModelDescription decoder(const Features& inputs, const Features& outputs) {
  return MLModelDescription(features(inputs), features(outputs), {}, {});
}

TEST(PocketTtsMimiKeysTest, statesFollowTheirNameElseTheirShapeByTrailingNumber) {
  // Trace: "audio" is the first [1, 1, 1920] output, and attn0_cache takes its same-named output.
  // The [1, 8, 2] outputs sort to var_17 then var_41, and res0_conv0_prev, which comes earlier in
  // stateNames(), takes var_17. conv_final_prev takes audio_copy, the second audio-shaped output,
  // and "extra" gets no mapping.
  const auto keys =
      PocketTtsMimiKeys::discover(decoder({{"latent", {1, 32}},
                                           {"res0_conv1_prev", {1, 8, 2}},
                                           {"attn0_cache", {2, 3}},
                                           {"res0_conv0_prev", {1, 8, 2}},
                                           {"conv_final_prev", kAudio},
                                           {"extra", {5}}},
                                          {{"audio", kAudio},
                                           {"var_41", {1, 8, 2}},
                                           {"attn0_cache", {9}},  // its own name serves it, whatever its shape
                                           {"var_17", {1, 8, 2}},
                                           {"audio_copy", kAudio}}));
  EXPECT_EQ(keys.audioOutput, "audio");
  EXPECT_EQ(keys.stateMapping, (Pairs{{"attn0_cache", "attn0_cache"},
                                      {"res0_conv0_prev", "var_17"},
                                      {"res0_conv1_prev", "var_41"},
                                      {"conv_final_prev", "audio_copy"}}));
  EXPECT_EQ(keys.stateShapes.size(), 5u);  // every input but "latent", "extra" included
  EXPECT_EQ(keys.stateShapes.at("extra"), Shape{5});
  EXPECT_FALSE(keys.stateShapes.contains("latent"));

  // An input missing from stateNames() yields no mapping, yet it is still recorded with its shape.
  const auto none = PocketTtsMimiKeys::discover(decoder({{"latent", {1, 32}}, {"other", {2}}}, {{"audio", kAudio}}));
  EXPECT_TRUE(none.stateMapping.empty());
  EXPECT_EQ(none.stateShapes, (std::map<std::string, Shape>{{"other", {2}}}));
}

TEST(PocketTtsMimiKeysTest, failures) {
  struct Case {
    const char* label;
    MLModelDescription description;
    PocketTtsMimiKeys::DiscoveryError::Kind kind;
    std::string message;
  };
  // In the first case the stateNames() order is conv0_prev, res0_conv0_prev, res0_conv1_prev, so
  // the last finds the [1, 4] queue empty. In the second case the output is [1, 1920], not [1, 1,
  // 1920], so the audio check fails before conv0_prev is looked at.
  const Case cases[] = {
      {"third state of a shape with two outputs",
       decoder({{"res0_conv1_prev", {1, 4}}, {"conv0_prev", {1, 4}}, {"res0_conv0_prev", {1, 4}}},
               {{"audio", kAudio}, {"a1", {1, 4}}, {"a2", {1, 4}}}),
       PocketTtsMimiKeys::DiscoveryError::Kind::unmatchedStateInput,
       "PocketTTS Mimi decoder: no output of shape [1, 4] for state input 'res0_conv1_prev'"},
      {"no audio output, before any state", decoder({{"conv0_prev", {1, 4}}}, {{"audio", {1, 1920}}}),
       PocketTtsMimiKeys::DiscoveryError::Kind::missingAudioOutput,
       "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      PocketTtsMimiKeys::discover(c.description);
      // Reaching here means discover returned instead of throwing.
      ADD_FAILURE() << "discovered";
    } catch (const PocketTtsMimiKeys::DiscoveryError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.errorDescription(), c.message);
    }
  }
}

TEST(PocketTtsMimiKeysTest, readsALoadedModelsDescription) {
  voxl::testing::TempDir dir;
  // The same rules apply through a model loaded from disk. attn0_offset comes before conv0_prev in
  // stateNames(), so it is listed first even though it is declared second. conv0_prev takes
  // new_state_2, the only output of its shape.
  const auto folder = voxl::testing::writeShapedModel(
      dir.path(), "mimi_decoder", {{"latent", {1, 32}}, {"conv0_prev", {1, 512, 6}}, {"attn0_offset", {1}}},
      {{"pcm", kAudio}, {"new_state_2", {1, 512, 6}}, {"offset_out", {1}}});
  const auto keys = PocketTtsMimiKeys::discover(*platform::ml::MLModel::load(folder));
  EXPECT_EQ(keys.audioOutput, "pcm");
  EXPECT_EQ(keys.stateMapping, (Pairs{{"attn0_offset", "offset_out"}, {"conv0_prev", "new_state_2"}}));
}

}  // namespace
}  // namespace VoxLattice
