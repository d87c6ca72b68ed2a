// A cache fed back from one prediction to the next: the Concat that extends it writes
// into the previous output's buffer when it may, and the results are those of copying.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/MLModel.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace platform::ml {
namespace {

using voxl::testing::TempDir;

constexpr std::int64_t kWidth = 64, kFirstRows = 8;

// `present` extends `past` along an axis that only a 1 precedes (it can grow in
// place); `wider` extends `wide` along an axis that a 2 precedes (it never can).
constexpr const char* kGraph = R"(<ir_version: 8, opset_import: ["" : 17]>
  g (float[1, T, 64] past, float[1, 1, 64] x, float[2, S, 64] wide) => (float[1, U, 64] present, float[2, V, 64] wider) {
    present = Concat <axis = 1> (past, x)
    xx = Concat <axis = 0> (x, x)
    wider = Concat <axis = 1> (wide, xx)
  })";

MLMultiArray arrayOf(std::vector<std::int64_t> shape, const std::vector<float>& values) {
  MLMultiArray a(std::move(shape), MLMultiArrayDataType::float32);
  std::copy(values.begin(), values.end(), a.data<float>());
  return a;
}

std::vector<float> valuesOf(const MLMultiArray& a) {
  const float* p = a.data<float>();
  return std::vector<float>(p, p + a.count());
}

struct Step {
  int from;          // the step whose outputs are fed back; -1: the caller's first arrays
  bool callersCopy;  // feed a copy the caller made of them instead
  char expect;       // 'g': present grows in place, 'c': it is copied, '.': either
};

TEST(CacheGrowth, extendingInPlaceGivesTheResultsOfCopying) {
  TempDir dir;
  std::vector<Step> manySteps{{-1, false, 'c'}};
  for (int k = 0; k < 39; ++k) manySteps.push_back({k, false, k == 0 ? 'g' : '.'});
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int leastInPlace;
  } cases[] = {
      {"first step from the caller's arrays", {{-1, false, 'c'}}, 0},
      {"many steps", manySteps, 30},
      {"a past used twice", {{-1, false, 'c'}, {0, false, 'g'}, {0, false, 'c'}, {2, false, 'g'}, {1, false, 'g'}}, 3},
      {"a past from the caller's own array", {{-1, false, 'c'}, {0, true, 'c'}, {1, false, 'g'}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = MLModel::load(voxl::testing::writeModelFolder(dir.path(), "Grow", kGraph));
    std::vector<float> firstPast, firstWide;
    for (std::int64_t i = 0; i < kFirstRows * kWidth; ++i) firstPast.push_back(static_cast<float>(i) * 0.01f);
    for (std::int64_t i = 0; i < 2 * kFirstRows * kWidth; ++i) firstWide.push_back(-static_cast<float>(i));
    const MLMultiArray past0 = arrayOf({1, kFirstRows, kWidth}, firstPast);
    const MLMultiArray wide0 = arrayOf({2, kFirstRows, kWidth}, firstWide);

    std::vector<MLMultiArray> presents, widers;
    std::vector<std::vector<float>> expectedPresents, expectedWiders;
    int inPlace = 0;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      SCOPED_TRACE("step " + std::to_string(k));
      const Step& step = c.steps[k];
      const auto from = static_cast<std::size_t>(step.from);
      MLMultiArray past = step.from < 0 ? past0 : presents[from];
      MLMultiArray wide = step.from < 0 ? wide0 : widers[from];
      if (step.callersCopy) past = past.contiguousCopy();
      std::vector<float> xs;
      for (std::int64_t i = 0; i < kWidth; ++i) xs.push_back(1000.0f + static_cast<float>(k) + 0.001f * i);
      auto out = model->prediction(MLDictionaryFeatureProvider(
          std::map<std::string, MLMultiArray>{{"past", past}, {"x", arrayOf({1, 1, kWidth}, xs)}, {"wide", wide}}));

      // What copying gives: the past's rows, then x (in each of the two halves of `wide`).
      std::vector<float> present = valuesOf(past), wider;
      present.insert(present.end(), xs.begin(), xs.end());
      const auto wideValues = valuesOf(wide);
      const std::size_t half = wideValues.size() / 2;
      for (std::size_t b = 0; b < 2; ++b) {
        wider.insert(wider.end(), wideValues.begin() + static_cast<std::ptrdiff_t>(b * half),
                     wideValues.begin() + static_cast<std::ptrdiff_t>((b + 1) * half));
        wider.insert(wider.end(), xs.begin(), xs.end());
      }
      presents.push_back(out.multiArray("present"));
      widers.push_back(out.multiArray("wider"));
      EXPECT_EQ(valuesOf(presents.back()), present);
      EXPECT_EQ(valuesOf(widers.back()), wider);
      expectedPresents.push_back(std::move(present));
      expectedWiders.push_back(std::move(wider));

      const bool grew = presents.back().dataPointer() == past.dataPointer();
      inPlace += grew;
      if (step.expect == 'g') {
        EXPECT_TRUE(grew);
      }
      if (step.expect == 'c') {
        EXPECT_FALSE(grew);
      }
      EXPECT_NE(widers.back().dataPointer(), wide.dataPointer());
    }
    EXPECT_GE(inPlace, c.leastInPlace);
    // Every output the caller holds keeps its values, also once the model is gone.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t k = 0; k < presents.size(); ++k) {
        EXPECT_EQ(valuesOf(presents[k]), expectedPresents[k]) << "step " << k << ", pass " << pass;
        EXPECT_EQ(valuesOf(widers[k]), expectedWiders[k]) << "step " << k << ", pass " << pass;
      }
      model.reset();
    }
  }
}

}  // namespace
}  // namespace platform::ml
