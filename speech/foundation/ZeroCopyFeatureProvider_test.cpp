/*
 * Checks both providers. Lookups must return the very arrays they were given and missing names
 * must be absent. Chaining must rename an output and fail when that output is missing. Batching
 * must pair waveforms with masks only up to the shorter list.
 */
#include "speech/foundation/ZeroCopyFeatureProvider.h"

#include <gtest/gtest.h>

#include "speech/foundation/ZeroCopyDiarizerFeatureProvider.h"

namespace VoxLattice {
namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// A two-element float32 array whose first element tells test arrays apart; the tests compare
// identity with isSameArray rather than by value.
MLMultiArray array(float first) {
  MLMultiArray a(std::vector<std::int64_t>{2}, MLMultiArrayDataType::float32);
  a.setValue(0, first);
  return a;
}

TEST(ZeroCopyFeatureProvider, sharesValuesAndChains) {
  MLMultiArray a = array(1);
  ZeroCopyFeatureProvider provider({{"x", MLFeatureValue(a)}});
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"x"}));
  EXPECT_TRUE(provider.featureValue("x")->multiArrayValue()->isSameArray(a));
  EXPECT_FALSE(provider.featureValue("y").has_value());
  EXPECT_TRUE(ZeroCopyFeatureProvider({}).featureNames().empty());

  auto chained = ZeroCopyFeatureProvider::chain(provider, "x", "input");
  ASSERT_TRUE(chained.has_value());
  EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"input"}));
  EXPECT_TRUE(chained->featureValue("input")->multiArrayValue()->isSameArray(a));
  EXPECT_FALSE(ZeroCopyFeatureProvider::chain(provider, "missing", "input").has_value());
}

TEST(ZeroCopyDiarizerFeatureProvider, chainReplacesAFurtherFeatureOfTheSameName) {
  MLMultiArray source = array(1), stale = array(2), mask = array(3);
  ZeroCopyDiarizerFeatureProvider out({{"embedding", MLFeatureValue(source)}});
  // The extra "input" feature holds stale, so the checks below show that the chained source value
  // replaces it while "mask" is kept.
  auto next = ZeroCopyDiarizerFeatureProvider::chain(
      out, "embedding", "input", {{"input", MLFeatureValue(stale)}, {"mask", MLFeatureValue(mask)}});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->featureNames(), (std::set<std::string>{"input", "mask"}));
  EXPECT_TRUE(next->featureValue("input")->multiArrayValue()->isSameArray(source));
  EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(out, "nothing", "input", {}).has_value());
}

TEST(ZeroCopyDiarizerFeatureProvider, batchProviderPairsUpToTheShorterList) {
  // Three waveforms against two masks, so two providers are expected, and index 1 must pair
  // waveforms[1] with masks[1].
  std::vector<MLMultiArray> waveforms{array(1), array(2), array(3)}, masks{array(10), array(20)};
  auto providers = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[1].featureNames(), (std::set<std::string>{"mask", "waveform"}));
  EXPECT_TRUE(providers[1].featureValue("waveform")->multiArrayValue()->isSameArray(waveforms[1]));
  EXPECT_TRUE(providers[1].featureValue("mask")->multiArrayValue()->isSameArray(masks[1]));
  // An empty waveform list yields no providers even when masks are present.
  EXPECT_TRUE(ZeroCopyDiarizerFeatureProvider::batchProvider({}, masks).empty());
}

}  // namespace
}  // namespace VoxLattice
