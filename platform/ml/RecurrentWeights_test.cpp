// LSTM nodes with constant weights, transposed once at load, give what the graph as
// written gives: one step of one sequence, batches, both directions, layout 1.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ml/internal/Graph.h"
#include "testing/GraphCases.h"

namespace platform::ml::internal {
namespace {

using voxl::testing::loadGraphText;

// Returns count comma-separated floats drawn from N(0, 0.4) with the caller's generator, so
// successive calls continue one stream and give w, r and b different values in the graph text.
std::string values(std::size_t count, std::mt19937& random) {
  std::normal_distribution<float> d(0.0f, 0.4f);
  std::ostringstream text;
  for (std::size_t i = 0; i < count; ++i) text << (i ? ", " : "") << d(random);
  return text.str();
}

// Joins a shape with commas for a type annotation, e.g. {3, 2, 12} becomes "3,2,12"; an empty
// shape gives an empty string.
std::string dims(const std::vector<std::int64_t>& shape) {
  std::string s;
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s;
}

TEST(RecurrentWeights, lstmWithTransposedWeightsMatchesTheGraphAsWritten) {
  // Each case fixes the LSTM sizes, the direction attribute and the layout attribute; layout 1
  // moves the batch axis first in x, in the states and in y.
  struct LstmCase {
    const char* name;
    std::int64_t seq, batch, input, hidden;
    const char* direction;
    int layout;
  };
  const LstmCase cases[] = {
      {"one step of one sequence", 1, 1, 12, 16, "forward", 0},
      {"several steps of a batch, both directions", 3, 2, 12, 16, "bidirectional", 0},
      {"batch first, reverse", 4, 3, 5, 8, "reverse", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reseeded for every case, so one case's weights and inputs do not depend on how many values
    // the cases before it drew.
    std::mt19937 random(11);
    // D counts directions and G is the four gates stacked; for hidden 16, G = 64, and the
    // bidirectional case has D = 2, so w is [2,64,12].
    const std::int64_t D = std::string(c.direction) == "bidirectional" ? 2 : 1, G = 4 * c.hidden;
    // Layout 0 gives x [seq,batch,input] and y [seq,D,batch,hidden]; layout 1 puts batch first, so
    // the third case has x [3,4,5], states [3,1,8] and y [3,4,1,8].
    const std::vector<std::int64_t> x = c.layout ? std::vector<std::int64_t>{c.batch, c.seq, c.input}
                                                 : std::vector<std::int64_t>{c.seq, c.batch, c.input};
    const std::vector<std::int64_t> state =
        c.layout ? std::vector<std::int64_t>{c.batch, D, c.hidden} : std::vector<std::int64_t>{D, c.batch, c.hidden};
    const std::vector<std::int64_t> y = c.layout ? std::vector<std::int64_t>{c.batch, c.seq, D, c.hidden}
                                                 : std::vector<std::int64_t>{c.seq, D, c.batch, c.hidden};
    std::ostringstream text;
    // The weights sit in the constant block, so they are known when the graph loads; b holds 2*G
    // values per direction, and the empty argument between b and h0 leaves the sequence-length
    // input out.
    text << "<ir_version: 8, opset_import: [\"\" : 17]>\n"
         << "g (float[" << dims(x) << "] x, float[" << dims(state) << "] h0, float[" << dims(state)
         << "] c0) => (float[" << dims(y) << "] y, float[" << dims(state) << "] h, float[" << dims(state) << "] c)\n"
         << "<float[" << D << "," << G << "," << c.input << "] w = {" << values(D * G * c.input, random) << "}, float["
         << D << "," << G << "," << c.hidden << "] r = {" << values(D * G * c.hidden, random) << "}, float[" << D << ","
         << 2 * G << "] b = {" << values(2 * D * G, random) << "}> {\n"
         << "  y, h, c = LSTM <hidden_size = " << c.hidden << ", direction = \"" << c.direction
         << "\", layout = " << c.layout << "> (x, w, r, b, , h0, c0)\n}\n";
    LoadedGraph plain, prepared;
    // A load that throws is reported as a failure and only that case is skipped; the other cases
    // still run.
    try {
      plain = loadGraphText(text.str(), false);
      prepared = loadGraphText(text.str(), true);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    // The load called with true must leave a single LSTM node with its prepared flag set.
    ASSERT_EQ(prepared.graph->nodes.size(), 1u);
    EXPECT_TRUE(prepared.graph->nodes[0].prepared) << "weights not transposed at load";
    std::vector<Tensor> inputs;
    // Input values continue the same generator after the weights and are built from the plain
    // graph's inputs, then fed to both graphs, so the two runs differ only in how the weights are
    // held.
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (const auto& in : plain.graph->inputs) {
      Tensor t = Tensor::allocate(ElementType::f32, in.dims);
      for (std::int64_t i = 0; i < t.count; ++i) t.as<float>()[i] = d(random);
      inputs.push_back(std::move(t));
    }
    const auto want = runGraph(*plain.graph, inputs);
    const auto got = runGraph(*prepared.graph, inputs);
    ASSERT_EQ(got.size(), want.size());
    // Every output must have exactly the plain graph's shape and each element must lie within 1e-5
    // of it.
    for (std::size_t k = 0; k < want.size(); ++k) {
      ASSERT_EQ(got[k].shape, want[k].shape) << k;
      for (std::int64_t i = 0; i < want[k].count; ++i)
        ASSERT_NEAR(got[k].as<float>()[i], want[k].as<float>()[i], 1e-5) << "output " << k << " element " << i;
    }
  }
}

}  // namespace
}  // namespace platform::ml::internal
