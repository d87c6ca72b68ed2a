/*
 * Tests MagpieMT19937 against std::mt19937 and checks how it builds doubles and 64-bit values. It
 * also covers MagpieSamplerRng's weighted choice and seeding, and sampleTopK's tie rule,
 * temperature floor and argmax fallback. A fixture writes a small local transformer with the repo
 * builder and adds synthetic embedding tables, then checks the whole sampler. Those checks cover
 * which code wins, masking of forbidden ids, guidance blending and reproducibility per seed.
 * Whether a draw happened is checked by comparing the next raw output with a fresh generator of
 * the same seed.
 */
#include "speech/tts/magpie/MagpieLocalSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>

#include "speech/tts/magpie/MagpieLocalTransformerLoader.h"
#include "testing/MagpieRepoBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(MagpieMT19937Test, followsTheReferenceGeneratorAndItsDoubles) {
  // 2000 outputs run past a regeneration of mt19937's 624-word state. Seeds 0 and the largest
  // 32-bit value cover the edges.
  for (const std::uint32_t seed : {5489u, 0u, 1u, 4294967295u}) {
    SCOPED_TRACE(seed);
    MagpieMT19937 ours(seed);
    std::mt19937 reference(seed);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ours.genrandInt32(), reference()) << i;
  }
  EXPECT_EQ(MagpieMT19937(5489).genrandInt32(), 3499211612u);

  MagpieMT19937 a(7), b(7);
  const std::uint32_t first = b.genrandInt32(), second = b.genrandInt32();
  // One double consumes two outputs: the 27 high bits of the first and the 26 high bits of the
  // second.
  EXPECT_EQ(a.uniformDouble(), ((first >> 5) * 67108864.0 + (second >> 6)) / 9007199254740992.0);
  const std::uint32_t low = b.genrandInt32(), high = b.genrandInt32();
  // next() takes two outputs, with the second as the high word.
  EXPECT_EQ(a.next(), (static_cast<std::uint64_t>(high) << 32) | low);
}

TEST(MagpieMT19937Test, choosesByRunningTotalAndSkipsTheDrawWithoutWeight) {
  MagpieMT19937 mt(3);
  // Zero weights are never chosen, and an empty weight list throws.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(mt.numpyChoice(std::vector<double>{0, 0, 1}), 2);
  EXPECT_THROW(mt.numpyChoice(std::vector<double>{}), std::invalid_argument);

  MagpieSamplerRng rng(3);
  MagpieMT19937 fresh(3);
  // An empty list returns -1. A list whose total is not positive returns its last index and
  // consumes no output.
  EXPECT_EQ(rng.numpyChoice(std::vector<float>{}), -1);
  EXPECT_EQ(rng.numpyChoice(std::vector<float>{0, 0, -1}), 2);
  EXPECT_EQ(rng.mt().genrandInt32(), fresh.genrandInt32());  // nothing was drawn

  // The draw is the right-side insertion point of u x total in the running totals.
  MagpieSamplerRng drawn(11);
  MagpieMT19937 twin(11);
  // The weights 1, 2, 1 give running totals 1, 3 and 4, so u*4 below 1 picks 0, below 3 picks 1,
  // and anything else picks 2.
  const double target = twin.uniformDouble() * 4.0;
  const int expected = target < 1.0 ? 0 : (target < 3.0 ? 1 : 2);
  EXPECT_EQ(drawn.numpyChoice(std::vector<float>{1, 2, 1}), expected);
}

TEST(MagpieSamplerRngTest, usesTheLowHalfOfTheSeedAndDrawsOneWithoutIt) {
  // 4294967297 has low 32 bits equal to 1, so both generators run the same stream. Without a seed,
  // two generators are expected to differ.
  MagpieSamplerRng one(1), wrapped(4294967297ull);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(one.mt().genrandInt32(), wrapped.mt().genrandInt32());
  MagpieSamplerRng a(std::nullopt), b(std::nullopt);
  bool differs = false;
  for (int i = 0; i < 4; ++i) differs = differs || a.mt().genrandInt32() != b.mt().genrandInt32();
  EXPECT_TRUE(differs);
}

// Temperature 1000 flattens the kept logits, so across 300 seeds every surviving index should
// appear. The set of draws therefore reveals which indices were kept.
std::set<int> survivors(const std::vector<float>& logits, int topK) {
  std::set<int> seen;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    MagpieSamplerRng rng(seed);
    seen.insert(MagpieLocalSampler::sampleTopK(logits, topK, 1000.0f, rng));
  }
  return seen;
}

TEST(MagpieLocalSamplerTest, keepsExactlyTopKWithTiesToTheLowerIndices) {
  const std::vector<float> logits = {1, 5, 5, 5, 2};
  struct Case {
    int topK;
    std::set<int> expected;
  } cases[] = {{3, {1, 2, 3}}, {2, {1, 2}}, {1, {1}}, {4, {1, 2, 3, 4}}, {0, {0, 1, 2, 3, 4}}, {5, {0, 1, 2, 3, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topK);
    EXPECT_EQ(survivors(logits, c.topK), c.expected);
  }
  EXPECT_EQ(MagpieLocalSampler::topKThreshold(logits, 3), 5.0f);
  EXPECT_EQ(MagpieLocalSampler::topKThreshold(logits, 4), 2.0f);
}

TEST(MagpieLocalSamplerTest, temperatureZeroStillDrawsAndAllMinusInfinityDrawsNothing) {
  MagpieSamplerRng rng(5);
  MagpieMT19937 fresh(5);
  // The temperature is floored rather than treated as zero, so index 1 dominates yet a uniform
  // double, two outputs, is still consumed.
  EXPECT_EQ(MagpieLocalSampler::sampleTopK(std::vector<float>{0, 1, 0.5f}, 0, 0.0f, rng), 1);
  fresh.genrandInt32();
  fresh.genrandInt32();
  EXPECT_EQ(rng.mt().genrandInt32(), fresh.genrandInt32());  // two outputs consumed

  MagpieSamplerRng quiet(5);
  MagpieMT19937 reference(5);
  // Both calls take the argmax fallback, and the check below confirms neither consumed output.
  EXPECT_EQ(MagpieLocalSampler::sampleTopK(std::vector<float>{-kInf, -kInf, -kInf}, 80, 0.6f, quiet), 0);
  EXPECT_EQ(MagpieLocalSampler::sampleTopK(std::vector<float>{-kInf, 2, kInf, kInf}, 2, 0.6f, quiet), 2);
  EXPECT_EQ(quiet.mt().genrandInt32(), reference.genrandInt32());
}

class MagpieLocalSamplerModelTest : public ::testing::Test {
 protected:
  MagpieLocalSamplerModelTest() {
    voxl::testing::writeMagpieLocalTransformer(dir_.path());
    MagpieModelConfig config;
    config.dModel = voxl::testing::kMagpieDModel;
    weights_ = std::make_shared<MagpieLocalTransformerWeights>(MagpieLocalTransformerLoader::load(dir_.path(), config));
    // Eight tables of 2024 codes by 16 values, where only column 9 carries the code number.
    for (int k = 0; k < 8; ++k) {
      std::vector<float> table(2024 * 16, 0.0f);
      for (int c = 0; c < 2024; ++c) table[static_cast<std::size_t>(c * 16 + 9)] = static_cast<float>(c);
      embeddings_.push_back(table);
    }
  }

  // A one-hot entry at `hot` (none when negative) and a flag at index 8.
  static std::vector<float> hidden(int hot, bool flag) {
    std::vector<float> h(16, 0.0f);
    if (hot >= 0) h[static_cast<std::size_t>(hot)] = 1.0f;
    h[8] = flag ? 1.0f : 0.0f;
    return h;
  }

  std::vector<std::int32_t> sample(const std::vector<float>& h, std::optional<std::vector<float>> uncond,
                                   bool forbidEos, const MagpieSynthesisOptions& options, std::uint64_t seed,
                                   std::shared_ptr<const MagpieLocalTransformerWeights> weights = nullptr) const {
    MagpieLocalSampler sampler(MagpieLocalTransformer(weights ? weights : weights_), embeddings_);
    MagpieSamplerRng rng(seed);
    std::optional<std::span<const float>> u;
    if (uncond) u = std::span<const float>(*uncond);
    return sampler.sample(h, u, forbidEos, options, rng);
  }

  voxl::testing::TempDir dir_;
  std::shared_ptr<MagpieLocalTransformerWeights> weights_;
  std::vector<std::vector<float>> embeddings_;
};

TEST_F(MagpieLocalSamplerModelTest, picksTheHotCodeThenTheEndCodeAndRepeatsPerSeed) {
  const MagpieSynthesisOptions options;
  for (int m = 0; m < 8; ++m) {
    SCOPED_TRACE(m);
    const auto codes = sample(hidden(m, false), std::nullopt, false, options, 9);
    ASSERT_EQ(codes.size(), 8u);
    // With this fixture, hot index m wins code 100+m in the first codebook.
    EXPECT_EQ(codes[0], 100 + m);
    for (std::size_t k = 1; k < 8; ++k) EXPECT_LT(codes[k], 80);  // flat logits: the 80 lowest codes
  }
  // The flag selects 2017 unless forbidEos masks it, which leaves the hot code 103.
  EXPECT_EQ(sample(hidden(3, true), std::nullopt, false, options, 9)[0], 2017);
  EXPECT_EQ(sample(hidden(3, true), std::nullopt, true, options, 9)[0], 103);

  // A seed of 2^32+1 reproduces seed 1 exactly, and different seeds must give more than one
  // distinct stream.
  EXPECT_EQ(sample(hidden(2, false), std::nullopt, false, options, 1),
            sample(hidden(2, false), std::nullopt, false, options, 4294967297ull));
  std::set<std::vector<std::int32_t>> streams;
  for (std::uint64_t seed = 0; seed < 4; ++seed)
    streams.insert(sample(hidden(2, false), std::nullopt, false, options, seed));
  EXPECT_GT(streams.size(), 1u);

  // A 15-value conditional state and a 3-value neutral state are both rejected.
  EXPECT_THROW(sample(std::vector<float>(15, 0.0f), std::nullopt, false, options, 1), std::invalid_argument);
  EXPECT_THROW(sample(hidden(1, false), std::vector<float>(3, 0.0f), false, options, 1), std::invalid_argument);
}

TEST_F(MagpieLocalSamplerModelTest, guidanceBlendsTheNeutralBranchOnlyWhenTheScaleIsNotOne) {
  MagpieSynthesisOptions options;
  options.cfgScale = 0.0f;
  // Scale 0 uses only the neutral branch, so hot index 6 wins. Scale 1 skips guidance, and scale 3
  // still favours the conditional hot code.
  EXPECT_EQ(sample(hidden(1, false), hidden(6, false), false, options, 2)[0], 106);
  options.cfgScale = 1.0f;
  EXPECT_EQ(sample(hidden(1, false), hidden(6, false), false, options, 2)[0], 101);
  options.cfgScale = 3.0f;  // 3 x cond - 2 x neutral
  EXPECT_EQ(sample(hidden(1, false), hidden(6, false), false, options, 2)[0], 101);
}

TEST_F(MagpieLocalSamplerModelTest, neverDrawsTheForbiddenCodes) {
  // Copies the shared weights so the boosted biases on ids 2016 to 2023 do not leak into other
  // tests. Only 2017 is drawn, so the rest are masked as forbidden. With forbidEos, 2017 is masked
  // too and the hot code wins.
  auto weights = std::make_shared<MagpieLocalTransformerWeights>(*weights_);
  for (int id = 2016; id < 2024; ++id) weights->outProjBiases[0][static_cast<std::size_t>(id)] = 5000.0f;
  MagpieSynthesisOptions options;
  EXPECT_EQ(sample(hidden(4, false), std::nullopt, false, options, 3, weights)[0], 2017);
  EXPECT_EQ(sample(hidden(4, false), std::nullopt, true, options, 3, weights)[0], 104);
}

}  // namespace
}  // namespace VoxLattice
