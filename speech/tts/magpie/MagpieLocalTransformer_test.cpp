/*
 * Tests the local transformer against a plain double-precision rewrite of its forward pass, using
 * random weights built in memory. The same test checks that step-by-step appendAndForward matches
 * the last row of forward, along with the two projections, the size checks and layerNorm. The
 * loader tests start from a repository written by test helpers and check both accepted
 * feed-forward shapes, that only the configured codebooks are read, and the exact error text for
 * each failing file.
 */
#include "speech/tts/magpie/MagpieLocalTransformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/MagpieLocalTransformerLoader.h"
#include "testing/MagpieRepoBuilder.h"
#include "testing/MagpieTestData.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;

// Draws count values uniformly from [-scale, scale); the fixed seed on gen makes every run draw
// the same weights.
std::vector<float> randomValues(std::size_t count, std::mt19937& gen, float scale) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = dist(gen);
  return values;
}

// The forward pass written out plainly in doubles.
std::vector<double> referenceForward(const MagpieLocalTransformerWeights& w, const std::vector<float>& input,
                                     int length) {
  const int d = 256, f = 1024;
  auto at = [](const std::vector<float>& m, int cols, int r, int c) {
    return static_cast<double>(m[static_cast<std::size_t>(r * cols + c)]);
  };
  // Normalises each of the length rows using the population variance (divided by d) and epsilon
  // 1e-5, then scales by weight with no bias.
  auto norm = [&](const std::vector<double>& x, const std::vector<float>& weight) {
    std::vector<double> out(x.size());
    for (int i = 0; i < length; ++i) {
      double mean = 0, var = 0;
      for (int j = 0; j < d; ++j) mean += x[static_cast<std::size_t>(i * d + j)] / d;
      for (int j = 0; j < d; ++j) var += std::pow(x[static_cast<std::size_t>(i * d + j)] - mean, 2) / d;
      for (int j = 0; j < d; ++j) {
        out[static_cast<std::size_t>(i * d + j)] = (x[static_cast<std::size_t>(i * d + j)] - mean) /
                                                   std::sqrt(var + 1e-5) * weight[static_cast<std::size_t>(j)];
      }
    }
    return out;
  };
  // The input rows are taken as already projected. Position i's embedding row sits at the same
  // flat index, since both have width 256.
  std::vector<double> x(static_cast<std::size_t>(length * d));
  for (int i = 0; i < length * d; ++i)
    x[static_cast<std::size_t>(i)] = input[static_cast<std::size_t>(i)] + w.posEmbedding[static_cast<std::size_t>(i)];
  const auto h = norm(x, w.norm1Weight);
  // Each row gets 768 outputs: columns 0-255 are the query, 256-511 the key and 512-767 the value,
  // in the row order of saQkvWeight.
  std::vector<double> qkv(static_cast<std::size_t>(length * 3 * d), 0.0);
  for (int i = 0; i < length; ++i)
    for (int o = 0; o < 3 * d; ++o)
      for (int j = 0; j < d; ++j)
        qkv[static_cast<std::size_t>(i * 3 * d + o)] +=
            h[static_cast<std::size_t>(i * d + j)] * at(w.saQkvWeight, d, o, j);
  std::vector<double> attended(static_cast<std::size_t>(length * d), 0.0);
  // Causal attention: position i scores only keys 0 to i, scaled by 1/16, the square root of 256.
  // The maximum is subtracted before exp so that large scores cannot overflow.
  for (int i = 0; i < length; ++i) {
    std::vector<double> s(static_cast<std::size_t>(i + 1));
    double m = -1e300, total = 0;
    for (int j = 0; j <= i; ++j) {
      double dot = 0;
      for (int c = 0; c < d; ++c)
        dot += qkv[static_cast<std::size_t>(i * 3 * d + c)] * qkv[static_cast<std::size_t>(j * 3 * d + d + c)];
      s[static_cast<std::size_t>(j)] = dot / 16.0;
      m = std::max(m, s[static_cast<std::size_t>(j)]);
    }
    for (double& v : s) total += (v = std::exp(v - m));
    for (int j = 0; j <= i; ++j)
      for (int c = 0; c < d; ++c)
        attended[static_cast<std::size_t>(i * d + c)] +=
            s[static_cast<std::size_t>(j)] / total * qkv[static_cast<std::size_t>(j * 3 * d + 2 * d + c)];
  }
  for (int i = 0; i < length; ++i)
    for (int o = 0; o < d; ++o) {
      double sum = 0;
      for (int j = 0; j < d; ++j) sum += attended[static_cast<std::size_t>(i * d + j)] * at(w.saOWeight, d, o, j);
      x[static_cast<std::size_t>(i * d + o)] += sum;
    }
  const auto h2 = norm(x, w.norm2Weight);
  // Feed-forward per row: 1024 inner values go through the tanh form of GELU, are projected back
  // to 256 and are added to x as the second residual. No norm follows.
  for (int i = 0; i < length; ++i) {
    std::vector<double> inner(static_cast<std::size_t>(f), 0.0);
    for (int o = 0; o < f; ++o) {
      for (int j = 0; j < d; ++j)
        inner[static_cast<std::size_t>(o)] += h2[static_cast<std::size_t>(i * d + j)] * at(w.ffnConv1Weight, d, o, j);
      const double v = inner[static_cast<std::size_t>(o)];
      inner[static_cast<std::size_t>(o)] = 0.5 * v * (1 + std::tanh(0.7978845608 * (v + 0.044715 * v * v * v)));
    }
    for (int o = 0; o < d; ++o) {
      double sum = 0;
      for (int j = 0; j < f; ++j) sum += inner[static_cast<std::size_t>(j)] * at(w.ffnConv2Weight, f, o, j);
      x[static_cast<std::size_t>(i * d + o)] += sum;
    }
  }
  return x;
}

// Weights are built by hand with dModel 8 and one codebook of 3 codes, at the fixed 256/1024/10
// sizes; posEmbedding is 10 x 256 = 2560 values.
TEST(MagpieLocalTransformerTest, forwardMatchesThePlainComputationWithCausalAttention) {
  std::mt19937 gen(17);
  auto w = std::make_shared<MagpieLocalTransformerWeights>();
  w->dModel = 8;
  w->numCodebooks = 1;
  w->numCodesPerCodebook = 3;
  w->inProjWeight = randomValues(256 * 8, gen, 0.5f);
  w->inProjBias = randomValues(256, gen, 0.5f);
  w->posEmbedding = randomValues(2560, gen, 0.5f);
  w->norm1Weight = randomValues(256, gen, 1.0f);
  w->norm2Weight = randomValues(256, gen, 1.0f);
  w->saQkvWeight = randomValues(768 * 256, gen, 0.1f);
  w->saOWeight = randomValues(256 * 256, gen, 0.1f);
  w->ffnConv1Weight = randomValues(1024 * 256, gen, 0.1f);
  w->ffnConv2Weight = randomValues(256 * 1024, gen, 0.1f);
  w->outProjWeights = {randomValues(3 * 256, gen, 0.5f)};
  w->outProjBiases = {randomValues(3, gen, 0.5f)};
  const MagpieLocalTransformer lt(w);

  for (const int length : {1, 3, 10}) {
    SCOPED_TRACE(length);
    const auto input = randomValues(static_cast<std::size_t>(length) * 256 + 5, gen, 1.0f);  // longer than needed
    const auto out = lt.forward(input, length);
    const auto expected = referenceForward(*w, input, length);
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_NEAR(out[i], expected[i], 2e-3 * (1 + std::fabs(expected[i]))) << i;
  }

  // One position at a time gives the last row of the whole pass each time.
  const auto rows = randomValues(10 * 256, gen, 1.0f);
  // One Prefix carries keys and values across all ten calls. Each call's output is compared with
  // row length - 1 of a fresh forward over the first length rows.
  MagpieLocalTransformer::Prefix prefix;
  for (int length = 1; length <= 10; ++length) {
    const auto one = lt.appendAndForward(
        prefix, std::span<const float>(rows).subspan(static_cast<std::size_t>(length - 1) * 256, 256));
    const auto all = lt.forward(rows, length);
    for (std::size_t i = 0; i < 256; ++i) {
      ASSERT_NEAR(one[i], all[static_cast<std::size_t>(length - 1) * 256 + i], 1e-4 * (1 + std::fabs(all[i])))
          << length;
    }
  }
  // The prefix now holds 10 positions, the maximum, so an eleventh append throws.
  EXPECT_THROW(lt.appendAndForward(prefix, std::vector<float>(256)), std::invalid_argument);

  const std::vector<float> hidden = randomValues(8, gen, 1.0f);
  const auto projected = lt.projectInput(hidden);
  for (int r : {0, 255}) {
    double sum = w->inProjBias[static_cast<std::size_t>(r)];
    for (int c = 0; c < 8; ++c)
      sum += w->inProjWeight[static_cast<std::size_t>(r * 8 + c)] * hidden[static_cast<std::size_t>(c)];
    EXPECT_NEAR(projected[static_cast<std::size_t>(r)], sum, 1e-5);
  }
  // Only code 2, the last of the 3 logits, is recomputed by hand, from row 2 of the codebook's
  // weights.
  const auto logits = lt.codebookLogits(std::span<const float>(projected), 0);
  ASSERT_EQ(logits.size(), 3u);
  double sum = w->outProjBiases[0][2];
  for (int c = 0; c < 256; ++c)
    sum += w->outProjWeights[0][static_cast<std::size_t>(2 * 256 + c)] * projected[static_cast<std::size_t>(c)];
  EXPECT_NEAR(logits[2], sum, 1e-3);

  // Each call gets a size the weights do not fit: 11 positions against 10 learned ones, 255 values
  // for one 256-wide row, 7 hidden values for dModel 8, and codebook 1 when only codebook 0
  // exists.
  EXPECT_THROW(lt.forward(std::vector<float>(11 * 256), 11), std::invalid_argument);
  EXPECT_THROW(lt.forward(std::vector<float>(255), 1), std::invalid_argument);
  EXPECT_THROW(lt.projectInput(std::vector<float>(7)), std::invalid_argument);
  EXPECT_THROW(lt.codebookLogits(projected, 1), std::invalid_argument);

  // A constant row has mean 3.5 and variance 0, so every centred value is 0. The test expects
  // exactly 0 after the division and the scaling by 2.
  std::vector<float> constant(256, 3.5f);
  MagpieLocalTransformer::layerNorm(constant, 256, std::vector<float>(256, 2.0f));
  for (const float v : constant) EXPECT_EQ(v, 0.0f);
}

class MagpieLocalTransformerLoaderTest : public ::testing::Test {
 protected:
  MagpieLocalTransformerLoaderTest() { voxl::testing::writeMagpieLocalTransformer(dir_.path(), 16, 8); }
  fs::path file(const std::string& name) const { return dir_.path() / "local_transformer" / name; }

  // Returns the MagpieError message, or "no error" when load succeeds; any other exception type
  // propagates and fails the test.
  static std::string failure(const fs::path& folder, const MagpieModelConfig& config) {
    try {
      MagpieLocalTransformerLoader::load(folder, config);
    } catch (const MagpieError& error) {
      return error.what();
    }
    return "no error";
  }

  voxl::testing::TempDir dir_;
  // Only dModel is set, to 16 to match the written in_proj_weight; the other fields keep their
  // defaults.
  MagpieModelConfig config_ = [] {
    MagpieModelConfig c;
    c.dModel = 16;
    return c;
  }();
};

TEST_F(MagpieLocalTransformerLoaderTest, loadsEitherFeedForwardShapeAndOnlyTheConfiguredCodebooks) {
  const auto weights = MagpieLocalTransformerLoader::load(dir_.path(), config_);  // ffn 1 is [1024, 256, 1]
  // The trailing kernel dimension leaves the flat size at 1024 x 256 floats.
  EXPECT_EQ(weights.ffnConv1Weight.size(), 1024u * 256u);
  EXPECT_EQ(weights.outProjWeights.size(), 8u);
  EXPECT_EQ(weights.dModel, 16);
  // Reads the element at row 103, column 3 of codebook 0's row-major matrix and compares it with
  // the value the helper writes there.
  EXPECT_EQ(weights.outProjWeights[0][(100 + 3) * 256 + 3], 1000.0f);

  // With numCodebooks lowered to 4, only codebooks 0-3 are read, so removing codebook 7's weight
  // and codebook 4's bias does not stop the load.
  fs::remove(file("out_proj_7_weight.npy"));
  fs::remove(file("out_proj_4_bias.npy"));
  config_.numCodebooks = 4;
  EXPECT_EQ(MagpieLocalTransformerLoader::load(dir_.path(), config_).outProjBiases.size(), 4u);
}

TEST_F(MagpieLocalTransformerLoaderTest, namesTheMissingOrMisshapenFile) {
  // The transposed shape [256, 1024] matches neither accepted shape, and the message lists both.
  voxl::testing::writeNpy(file("ffn_conv1_weight.npy"), {256, 1024}, std::vector<float>(256 * 1024, 0.0f));
  EXPECT_EQ(failure(dir_.path(), config_),
            "Invalid .npy file at ffn_conv1_weight.npy: expected shape [1024, 256] or [1024, 256, 1], got [256, 1024]");
  voxl::testing::writeNpy(file("ffn_conv1_weight.npy"), {1024, 256}, std::vector<float>(256 * 1024, 0.0f));
  // in_proj_weight is read first and its second dimension comes from dModel, so 17 fails against
  // the written 16.
  config_.dModel = 17;
  EXPECT_EQ(failure(dir_.path(), config_),
            "Invalid .npy file at in_proj_weight.npy: expected shape [256, 17], got [256, 16]");
  config_.dModel = 16;
  fs::remove(file("pos_emb.npy"));
  // A missing file is named relative to the folder, including the subdirectory.
  EXPECT_EQ(failure(dir_.path(), config_), "Magpie model file not found: local_transformer/pos_emb.npy");
  voxl::testing::TempDir empty;
  EXPECT_EQ(failure(empty.path(), config_), "Magpie model file not found: local_transformer");
}

}  // namespace
}  // namespace VoxLattice
