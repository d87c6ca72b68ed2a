// An encoder block the size of a large speech encoder layer (d 1024, feed-forward 4096,
// 188 frames: a feed-forward module and the four attention projections with the
// attention between them), in float and dynamically quantized to int8 (each product is
// DynamicQuantizeLinear -> MatMulInteger -> rescale, weights int8 per column). Reports
// the memory a loaded model holds, the load time, and the prediction time.
//
//   build/bench/bin/ml_benchmark --benchmark_filter=EncoderBlock

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <fstream>
#include <random>

#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <onnx/onnx_pb.h>
#pragma GCC diagnostic pop

namespace {

using namespace platform::ml;
namespace fs = std::filesystem;

// Shapes of the block: model width, feed-forward width and frames; the graph input and the output
// are both [kFrames, kWidth], that is [188, 1024].
constexpr std::int64_t kWidth = 1024, kHidden = 4096, kFrames = 188;

// Appends nodes and initializers to one graph. One counter numbers every generated name, so value
// names ("v…") and weight names ("w…") never collide, and the fixed seed gives the same weights
// each time a block is built.
struct Writer {
  onnx::GraphProto* graph;
  bool quantized;
  std::mt19937 gen{42};
  int count = 0;

  // Adds a node of type op and returns the name of its first output; any further outputs are named
  // but not returned.
  std::string node(const std::string& op, std::vector<std::string> inputs, int outputs = 1) {
    auto* n = graph->add_node();
    n->set_op_type(op);
    for (auto& i : inputs) n->add_input(i);
    std::string first;
    for (int k = 0; k < outputs; ++k) {
      const std::string name = std::string("v").append(std::to_string(count++));
      n->add_output(name);
      if (k == 0) first = name;
    }
    return first;
  }
  // Adds a [rows, cols] weight drawn with standard deviation 1/sqrt(rows), which is 0.03125 for
  // rows 1024. Float weights are stored as they are; quantized ones are stored as int8 beside a
  // float initializer, named with "s" appended, that holds each column's dequantization scale.
  std::string weight(std::int64_t rows, std::int64_t cols) {
    const std::string name = std::string("w").append(std::to_string(count++));
    std::normal_distribution<float> d(0.0f, 1.0f / std::sqrt(static_cast<float>(rows)));
    auto* t = graph->add_initializer();
    t->set_name(name);
    t->add_dims(rows);
    t->add_dims(cols);
    std::vector<float> w(static_cast<std::size_t>(rows * cols));
    for (auto& v : w) v = d(gen);
    if (!quantized) {
      t->set_data_type(onnx::TensorProto::FLOAT);
      t->set_raw_data(w.data(), w.size() * sizeof(float));
      return name;
    }
    // Symmetric int8 per column: scale = max |w| / 127.
    std::vector<float> scale(static_cast<std::size_t>(cols), 0.0f);
    // The weight is row-major, so i % cols is the column of element i; this pass finds the largest
    // magnitude in each column.
    for (std::int64_t i = 0; i < rows * cols; ++i)
      scale[static_cast<std::size_t>(i % cols)] =
          std::max(scale[static_cast<std::size_t>(i % cols)], std::fabs(w[static_cast<std::size_t>(i)]));
    std::string bytes(w.size(), '\0');
    // Example: a column maximum of 0.0635 gives s = 0.0005, so 0.03 becomes round(60) = 60 and the
    // maximum itself becomes 127; every value lands in [-127, 127].
    for (std::int64_t i = 0; i < rows * cols; ++i) {
      const float s = scale[static_cast<std::size_t>(i % cols)] / 127.0f;
      bytes[static_cast<std::size_t>(i)] =
          static_cast<char>(static_cast<std::int8_t>(std::nearbyint(w[static_cast<std::size_t>(i)] / s)));
    }
    t->set_data_type(onnx::TensorProto::INT8);
    t->set_raw_data(bytes);
    auto* s = graph->add_initializer();
    s->set_name(name + "s");
    s->set_data_type(onnx::TensorProto::FLOAT);
    s->add_dims(cols);
    // The stored scale is max/127, the same s used above, so an int8 value times it gives back the
    // weight.
    for (auto& v : scale) v /= 127.0f;
    s->set_raw_data(scale.data(), scale.size() * sizeof(float));
    return name;
  }
  // x [.., rows] times a fresh weight [rows, cols].
  std::string product(const std::string& x, std::int64_t rows, std::int64_t cols) {
    const std::string w = weight(rows, cols);
    if (!quantized) return node("MatMul", {x, w});
    // Activations are quantized at run time: DynamicQuantizeLinear yields uint8 values, a float
    // scale and a uint8 zero point. These go to MatMulInteger with the int8 weight and no weight
    // zero point, which therefore counts as zero.
    auto* q = graph->add_node();
    q->set_op_type("DynamicQuantizeLinear");
    const std::string xq = std::string("v").append(std::to_string(count++)),
                      xs = std::string("v").append(std::to_string(count++)),
                      xz = std::string("v").append(std::to_string(count++));
    q->add_input(x);
    q->add_output(xq);
    q->add_output(xs);
    q->add_output(xz);
    // MatMulInteger subtracts the activation zero point; its int32 accumulator is cast to float
    // before rescaling.
    const std::string acc = node("MatMulInteger", {xq, w, xz});
    auto* cast = graph->add_node();
    cast->set_op_type("Cast");
    cast->add_input(acc);
    const std::string accf = std::string("v").append(std::to_string(count++));
    cast->add_output(accf);
    auto* to = cast->add_attribute();
    to->set_name("to");
    to->set_type(onnx::AttributeProto::INT);
    to->set_i(onnx::TensorProto::FLOAT);
    // The scalar activation scale times the per-column weight scale gives a [cols] vector, which
    // is broadcast over the rows of the [.., cols] product.
    return node("Mul", {accf, node("Mul", {xs, w + "s"})});
  }
};

// Writes the block graph and returns a folder that holds it as model.onnx, plus a one-line
// coremldata.bin. The float and int8 variants get different folder names, so both can share one
// parent.
fs::path writeBlock(const fs::path& parent, bool quantized) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(17);
  auto* graph = model.mutable_graph();
  graph->set_name("block");
  // Declares input x and output out, both float [kFrames, kWidth].
  for (const char* name : {"x", "out"}) {
    auto* v = std::string(name) == "x" ? graph->add_input() : graph->add_output();
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    tt->mutable_shape()->add_dim()->set_dim_value(kFrames);
    tt->mutable_shape()->add_dim()->set_dim_value(kWidth);
  }
  Writer w{graph, quantized};
  // Feed-forward with swish, residual.
  const std::string h = w.product("x", kWidth, kHidden);
  // Swish: h times sigmoid(h), then a product back down from kHidden to kWidth.
  const std::string f = w.product(w.node("Mul", {h, w.node("Sigmoid", {h})}), kHidden, kWidth);
  const std::string r = w.node("Add", {"x", f});
  // Self-attention (one head) with its four projections, residual.
  const std::string q = w.product(r, kWidth, kWidth), k = w.product(r, kWidth, kWidth),
                    v = w.product(r, kWidth, kWidth);
  // A Transpose with no perm reverses the axes, so k [188, 1024] becomes kt [1024, 188]. Then q·kt
  // gives [188, 188] scores, which are softmaxed along the last axis and applied to v to give
  // [188, 1024]. These two MatMuls stay float in both variants.
  auto* t = graph->add_node();
  t->set_op_type("Transpose");
  t->add_input(k);
  t->add_output("kt");
  const std::string att = w.node("MatMul", {w.node("Softmax", {w.node("MatMul", {q, "kt"})}), v});
  const std::string o = w.product(att, kWidth, kWidth);
  // Identity renames the last product to the declared graph output "out".
  auto* named = graph->add_node();
  named->set_op_type("Identity");
  named->add_input(o);
  named->add_output("out");
  const fs::path folder = parent / (quantized ? "Int8.mlmodelc" : "Float.mlmodelc");
  fs::create_directories(folder);
  std::ofstream(folder / "coremldata.bin") << "voxl-mlmodelc 1\n";
  std::ofstream(folder / "model.onnx", std::ios::binary) << model.SerializeAsString();
  return folder;
}

// Heap memory in use (small blocks and mapped large ones): what a loaded model holds,
// unlike the resident size, which keeps memory the allocator has not returned.
double heapMiB() {
  // In glibc's mallinfo2, uordblks is the bytes in allocated arena blocks and hblkhd the bytes in
  // mmap'd blocks.
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// Load: the time to load the block, and the memory the loaded model holds.
void EncoderBlockLoad(benchmark::State& state) {
  voxl::testing::TempDir dir;
  const auto folder = writeBlock(dir.path(), state.range(0) != 0);
  double added = 0;
  // model is destroyed at the end of each iteration, before the next "before" reading, so each
  // difference measures one loaded model; the counter keeps the last iteration's value.
  for (auto _ : state) {
    const double before = heapMiB();
    auto model = MLModel::load(folder);
    added = heapMiB() - before;
    benchmark::DoNotOptimize(model);
  }
  state.counters["held_MiB"] = added;
  // The float weights total 1024·4096·2 + 1024·1024·4 = 12,582,912 values, about 48 MiB at four
  // bytes each; int8 stores about a quarter of that, plus the scales.
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(folder / "model.onnx")) / (1024.0 * 1024.0);
  state.SetLabel(state.range(0) ? "int8" : "float");
}
BENCHMARK(EncoderBlockLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void EncoderBlockPredict(benchmark::State& state) {
  voxl::testing::TempDir dir;
  // The model is loaded once, outside the loop, so only prediction is timed.
  auto model = MLModel::load(writeBlock(dir.path(), state.range(0) != 0));
  MLMultiArray x({kFrames, kWidth}, MLMultiArrayDataType::float32);
  // The input is fixed, so the float and int8 runs see the same x.
  for (std::int64_t i = 0; i < x.count(); ++i)
    x.data<float>()[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  MLDictionaryFeatureProvider input({{"x", MLFeatureValue(x)}});
  for (auto _ : state) {
    auto out = model->prediction(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(state.range(0) ? "int8" : "float");
}
BENCHMARK(EncoderBlockPredict)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
