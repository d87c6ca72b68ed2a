/*
 * Tests MLModel end to end. Each test writes a model folder from ONNX text, and sometimes a
 * description.json, into a temporary directory, loads it, and checks predictions, errors,
 * descriptions, states, compiling and concurrent use. Errors are compared by kind and by exact or
 * partial message text, so changing an error's wording breaks these tests. The helpers build float
 * arrays with optional strides, read arrays back in logical order, and wrap arrays into feature
 * providers.
 */
#include "platform/ml/MLModel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/ml/MLError.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace platform::ml {
namespace {

namespace fs = std::filesystem;
using voxl::testing::TempDir;
using voxl::testing::writeModelFolder;

// Prefixed to every graph text here to declare the IR version and the default-domain opset.
constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";

// Values are written by logical index, so padding left by custom strides is never touched. Passing
// fewer values than elements leaves the rest as the constructor left them, which the error tests
// use with empty lists.
MLMultiArray floats(std::vector<std::int64_t> shape, const std::vector<float>& values,
                    std::vector<std::int64_t> strides = {}) {
  MLMultiArray a = strides.empty() ? MLMultiArray(std::move(shape), MLMultiArrayDataType::float32)
                                   : MLMultiArray(std::move(shape), MLMultiArrayDataType::float32, std::move(strides));
  for (std::size_t i = 0; i < values.size(); ++i) a.setValue(static_cast<std::int64_t>(i), values[i]);
  return a;
}

// Reads by logical index, so stride padding never appears. Widening to double lets float16 and
// integer outputs be compared against plain double lists.
std::vector<double> valuesOf(const MLMultiArray& a) {
  std::vector<double> v;
  for (std::int64_t i = 0; i < a.count(); ++i) v.push_back(a.value(i));
  return v;
}

MLDictionaryFeatureProvider features(std::map<std::string, MLMultiArray> arrays) {
  return MLDictionaryFeatureProvider(arrays);
}

// A recurrent step: the new state is h + x, the other output reads the old state.
constexpr const char* kStep = R"(step (float[2,3] x, float[2,3] h) => (float[2,3] h_out, float[2,3] y) {
  h_out = Add(h, x)
  y = Mul(h, x)
})";

TEST(MLModel, paddedInputsAndABackingThatIsAlsoAnInput) {
  TempDir dir;
  auto model = MLModel::load(writeModelFolder(dir.path(), "Step", std::string(kHeader) + kStep));
  // x padded to rows of 16; h padded to rows of 4 whose padding holds a sentinel.
  MLMultiArray x = floats({2, 3}, {1, 2, 3, 4, 5, 6}, {16, 1});
  // A row stride of 4 gives 8 floats of storage: the elements sit at offsets 0, 1, 2, 4, 5 and 6,
  // and offsets 3 and 7 are padding.
  MLMultiArray h(std::vector<std::int64_t>{2, 3}, MLMultiArrayDataType::float32, {4, 1});
  // All 8 storage floats are set to 99 first, so the padding keeps a recognisable value after the
  // logical elements are overwritten with 10 to 60.
  for (int i = 0; i < 8; ++i) h.data<float>()[i] = 99;
  for (int i = 0; i < 6; ++i) h.setValue(i, 10 * (i + 1));

  MLPredictionOptions options;
  // h is both the input "h" and the backing for "h_out". The old values must therefore be read
  // before the new ones are written, as the expected y shows.
  options.outputBackings.emplace("h_out", h);
  auto out = model->prediction(features({{"x", x}, {"h", h}}), options);

  EXPECT_TRUE(out.multiArray("h_out").isSameArray(h));
  // h_out = h + x, so 10 + 1 = 11 up to 60 + 6 = 66, written through h's strides.
  EXPECT_EQ(valuesOf(h), (std::vector<double>{11, 22, 33, 44, 55, 66}));
  // y = old h * x: 10 * 1 = 10 up to 60 * 6 = 360. A value of 11 * 1 would mean h was overwritten
  // first.
  EXPECT_EQ(valuesOf(out.multiArray("y")), (std::vector<double>{10, 40, 90, 160, 250, 360}));  // the old h
  EXPECT_EQ(h.data<float>()[3], 99);                                                           // padding untouched
  EXPECT_EQ(h.data<float>()[7], 99);
  // y has no backing, so it comes back as a new contiguous array.
  EXPECT_TRUE(out.multiArray("y").isContiguous());
}

TEST(MLModel, rejectsBackingsThatDoNotFit) {
  TempDir dir;
  auto model = MLModel::load(writeModelFolder(dir.path(), "Step", std::string(kHeader) + kStep));
  // The inputs have the right shape, so the only thing wrong in each case is the backing.
  auto in = features({{"x", floats({2, 3}, {})}, {"h", floats({2, 3}, {})}});
  struct Case {
    const char* name;
    std::string output;
    MLMultiArray backing;
    const char* message;
  } cases[] = {
      {"wrong shape", "y", MLMultiArray({3, 2}, MLMultiArrayDataType::float32),
       "Output backing \"y\": shape [3, 2] where the output is [2, 3]"},
      {"wrong type", "y", MLMultiArray({2, 3}, MLMultiArrayDataType::float16),
       "Output backing \"y\": element type float16 where the output is float32"},
      {"unknown output", "z", MLMultiArray({2, 3}, MLMultiArrayDataType::float32),
       "Output backing \"z\": the model has no output of that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MLPredictionOptions options;
    options.outputBackings.emplace(c.output, c.backing);
    try {
      model->prediction(in, options);
      ADD_FAILURE() << "no error";
    } catch (const MLError& e) {
      EXPECT_EQ(e.kind(), MLError::Kind::invalidOutputBacking);
      // Exact messages: each names the output and gives what was found against what the model
      // declares.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(MLModel, descriptionsMetadataAndConstraintsReadBack) {
  TempDir dir;
  auto folder = writeModelFolder(dir.path(), "Described", std::string(kHeader) + R"(
    d (float[1, N] z, int64 ids, float[2] bias) => (float[1, N] out, int64[1] count)
      <float[2] bias = {0.5, -0.5}> {
      b = ReduceSum(bias)
      out = Add(z, b)
      count = Unsqueeze(ids, zero)
      zero = Constant <value = int64[1] {0}> ()
    })",
                                 R"({
      "metadata": {"author": "Tests", "versionString": "2.1", "license": "MIT", "description": "adds",
                   "creatorDefined": {"config": "{\"frame_hz\": 12.5}"}},
      "inputs": {"z": {"enumeratedShapes": [[1, 160], [1, 320]]}},
      "outputs": {"out": {"dataType": "float16"}}
    })");
  // The compute units are only recorded, so asking for the neural engine still loads and runs.
  auto model = MLModel::load(folder, {.computeUnits = MLComputeUnits::cpuAndNeuralEngine});
  EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(computeUnitsName(model->configuration().computeUnits), "cpuAndNeuralEngine");
  const auto& desc = model->modelDescription();

  // bias comes last even though it sorts first by name.
  ASSERT_EQ(desc.inputDescriptions().size(), 3u);  // graph order, not name order
  EXPECT_EQ(desc.inputDescriptions()[0].name, "z");
  EXPECT_EQ(desc.inputDescriptions()[1].name, "ids");
  EXPECT_EQ(desc.inputDescriptions()[2].name, "bias");
  // bias has a graph initializer, {0.5, -0.5}, which makes it optional; z has none.
  EXPECT_TRUE(desc.inputDescriptionsByName().at("bias").isOptional);
  EXPECT_FALSE(desc.inputDescriptionsByName().at("z").isOptional);

  const auto& z = *desc.inputDescriptionsByName().at("z").multiArrayConstraint;
  EXPECT_EQ(z.dataType, MLMultiArrayDataType::float32);
  EXPECT_EQ(z.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::enumerated);
  // For an enumerated constraint, shape reports the first listed shape.
  EXPECT_EQ(z.shape, (std::vector<std::int64_t>{1, 160}));
  EXPECT_TRUE(z.allows({1, 320}));
  EXPECT_FALSE(z.allows({1, 200}));
  const auto& ids = *desc.inputDescriptionsByName().at("ids").multiArrayConstraint;
  EXPECT_EQ(ids.dataType, MLMultiArrayDataType::int32);  // int64 graph values are int32 arrays
  EXPECT_TRUE(ids.shape.empty());

  ASSERT_EQ(desc.outputDescriptions().size(), 2u);
  EXPECT_EQ(desc.outputDescriptions()[0].name, "out");
  const auto& out = *desc.outputDescriptions()[0].multiArrayConstraint;
  // description.json overrides the graph's float element type for "out".
  EXPECT_EQ(out.dataType, MLMultiArrayDataType::float16);
  // The output declared as [1, N] gets a range constraint rather than an enumerated one.
  EXPECT_EQ(out.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::range);

  EXPECT_EQ(desc.metadata().author, "Tests");
  EXPECT_EQ(desc.metadata().versionString, "2.1");
  EXPECT_EQ(desc.metadata().license, "MIT");
  EXPECT_EQ(desc.metadata().description, "adds");
  EXPECT_EQ(desc.metadata().creatorDefined.at("config"), "{\"frame_hz\": 12.5}");

  // The constraint holds at prediction time; the optional input takes its default;
  // an int64 scalar input takes an int64 feature value; the output is float16.
  MLMultiArray z160({1, 160}, MLMultiArrayDataType::float32);
  z160.fill(1.0);
  auto result = model->prediction(
      MLDictionaryFeatureProvider({{"z", MLFeatureValue(z160)}, {"ids", MLFeatureValue(std::int64_t{7})}}));
  EXPECT_EQ(result.multiArray("out").dataType(), MLMultiArrayDataType::float16);
  // bias sums to 0.5 + -0.5 = 0, so out = z + 0 = 1.0 at every index, up to the last index, 159.
  EXPECT_EQ(result.multiArray("out").value(159), 1.0);
  // The int64 scalar 7 is turned by Unsqueeze into a one-element array [7].
  EXPECT_EQ(result.multiArray("count").value(0), 7);
  try {
    model->prediction(
        MLDictionaryFeatureProvider({{"z", MLFeatureValue(MLMultiArray({1, 200}, MLMultiArrayDataType::float32))},
                                     {"ids", MLFeatureValue(std::int64_t{7})}}));
    ADD_FAILURE() << "no error";
  } catch (const MLError& e) {
    EXPECT_EQ(e.kind(), MLError::Kind::featureMismatch);
    // The message lists every allowed shape, so the caller can see which sizes would pass.
    EXPECT_STREQ(e.what(), "Feature \"z\": shape [1, 200] is not allowed (expected [1, 160] or [1, 320])");
  }
}

TEST(MLModel, inputErrorsNameTheFeature) {
  TempDir dir;
  auto model = MLModel::load(writeModelFolder(dir.path(), "Step", std::string(kHeader) + kStep));
  try {
    // h is missing, so the error is featureMissing and names h.
    model->prediction(features({{"x", floats({2, 3}, {})}}));
    ADD_FAILURE();
  } catch (const MLError& e) {
    EXPECT_EQ(e.kind(), MLError::Kind::featureMissing);
    EXPECT_STREQ(e.what(), "Input feature \"h\" is missing");
  }
  try {
    model->prediction(MLDictionaryFeatureProvider(
        {{"x", MLFeatureValue(floats({2, 3}, {}))}, {"h", MLFeatureValue(std::string("text"))}}));
    ADD_FAILURE();
  } catch (const MLError& e) {
    EXPECT_EQ(e.kind(), MLError::Kind::featureMismatch);
    EXPECT_STREQ(e.what(), "Feature \"h\": a string value where a multi-array is expected");
  }
}

void writeFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Each case builds a broken folder, loads it, and checks the error kind plus a fragment of the
// message. Every folder gets its own name, so earlier cases do not interfere with later ones.
TEST(MLModel, badFoldersAndGraphsGiveClearErrors) {
  TempDir dir;
  const std::string relu = std::string(kHeader) + "g (float[2] x) => (float[2] y) { y = Relu(x) }";
  const std::string good = voxl::testing::onnxModelBytes(relu);

  struct Case {
    const char* name;
    std::function<fs::path()> make;
    MLError::Kind kind;
    std::string messagePart;
  } cases[] = {
      {"no folder", [&] { return dir.path() / "Missing.mlmodelc"; }, MLError::Kind::modelNotFound,
       "Model not found at"},
      {"folder of another runtime",
       [&] {
         auto f = dir.path() / "Foreign.mlmodelc";
         fs::create_directories(f / "weights");
         // A few arbitrary bytes: the marker file is present, but there is no model.onnx, so this
         // is missingGraph rather than invalidModel.
         writeFile(f / "coremldata.bin", std::string("\x08\x01\x12\x04", 4));
         writeFile(f / "model.mil", "program(1.0)");
         return f;
       },
       MLError::Kind::missingGraph, "has no graph (model.onnx)"},
      // Something other than a file where the graph belongs is said as it is.
      {"graph that is a folder",
       [&] {
         auto f = writeModelFolder(dir.path(), "GraphFolder", relu);
         fs::remove(f / "model.onnx");
         // A directory in the graph's place must be reported as a folder, not as a read failure.
         fs::create_directory(f / "model.onnx");
         return f;
       },
       MLError::Kind::invalidModel, "Invalid model GraphFolder.mlmodelc: model.onnx is a folder, not a file"},
      {"graph that is a device",
       [&] {
         auto f = writeModelFolder(dir.path(), "GraphDevice", relu);
         fs::remove(f / "model.onnx");
         // A link to a character device must be refused as not being a regular file.
         fs::create_symlink("/dev/zero", f / "model.onnx");
         return f;
       },
       MLError::Kind::invalidModel, "Invalid model GraphDevice.mlmodelc: model.onnx is not a regular file"},
      {"graph that is a FIFO",
       [&] {
         auto f = writeModelFolder(dir.path(), "GraphFifo", relu);
         fs::remove(f / "model.onnx");
         ::mkfifo((f / "model.onnx").c_str(), 0600);
         return f;
       },
       MLError::Kind::invalidModel, "Invalid model GraphFifo.mlmodelc: model.onnx is not a regular file"},
      {"graph that is a link loop",
       [&] {
         auto f = writeModelFolder(dir.path(), "GraphLoop", relu);
         fs::remove(f / "model.onnx");
         // A link to itself. The message carries the system's own error text for the loop.
         fs::create_symlink("model.onnx", f / "model.onnx");
         return f;
       },
       MLError::Kind::invalidModel,
       "Invalid model GraphLoop.mlmodelc: cannot read model.onnx: Too many levels of symbolic links"},
      {"no coremldata.bin",
       [&] {
         auto f = dir.path() / "Unmarked.mlmodelc";
         fs::create_directories(f);
         // A valid graph without coremldata.bin is invalidModel, unlike the folder that has the
         // marker but no graph.
         writeFile(f / "model.onnx", good);
         return f;
       },
       MLError::Kind::invalidModel, "Invalid model Unmarked.mlmodelc: the folder has no coremldata.bin"},
      {"truncated graph",
       [&] {
         auto f = writeModelFolder(dir.path(), "Truncated", relu);
         // Cutting the bytes in half must give a clean error rather than a read past the end.
         writeFile(f / "model.onnx", good.substr(0, good.size() / 2));
         return f;
       },
       MLError::Kind::invalidModel, "not a readable ONNX model (truncated or damaged)"},
      {"node reading an undefined value",
       [&] {
         return writeModelFolder(dir.path(), "Undefined",
                                 std::string(kHeader) + "g (float[2] x) => (float[2] y) { y = Add(x, q) }");
       },
       MLError::Kind::invalidModel, "reads 'q', which nothing defines"},
      {"initializer with less data than its dims",
       [&] {
         // w declares 4 floats, which need 16 bytes, but supplies 2 floats (8 bytes), hence "8
         // bytes of data for 4 elements".
         voxl::testing::SmallModel m{std::string(kHeader) + "g (float[2] x) => (float[2] y) { y = Add(x, w) }",
                                     {{"w", {4}, {1, 2}, false}},
                                     {}};
         return writeModelFolder(dir.path(), "ShortWeights", m);
       },
       MLError::Kind::invalidModel, "tensor 'w' holds 8 bytes of data for 4 elements of float"},
      {"cycle",
       [&] {
         return writeModelFolder(
             dir.path(), "Cycle",
             std::string(kHeader) + "g (float[2] x) => (float[2] y) { a = Add(x, b)\n b = Relu(a)\n y = Relu(b) }");
       },
       MLError::Kind::invalidModel, "the graph has a cycle"},
      {"unknown operator",
       [&] {
         return writeModelFolder(dir.path(), "Unknown",
                                 std::string(kHeader) + "g (float[2] x) => (float[2] y) { y = Frobnicate(x) }");
       },
       MLError::Kind::unsupportedModel, "operator Frobnicate"},
      {"wrong attribute type",
       [&] {
         return writeModelFolder(
             dir.path(), "Attr",
             std::string(kHeader) + "g (float[2,2] x) => (float[2,2] y) { y = Transpose <perm = 1.5> (x) }");
       },
       MLError::Kind::invalidModel, "attribute 'perm' has the wrong type"},
      {"description with an unknown key",
       [&] { return writeModelFolder(dir.path(), "Desc", relu, R"({"inputs": {"x": {"shapes": [[2]]}}})"); },
       MLError::Kind::invalidModel, "input \"x\" has an unknown key \"shapes\""},
      {"description that is not JSON", [&] { return writeModelFolder(dir.path(), "Json", relu, "{"); },
       MLError::Kind::invalidModel, "description.json: not valid JSON"},
      {"description contradicting the graph",
       [&] { return writeModelFolder(dir.path(), "Contra", relu, R"({"inputs": {"x": {"shape": [3]}}})"); },
       MLError::Kind::invalidModel, "input \"x\" shape contradicts the graph"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      MLModel::load(c.make());
      ADD_FAILURE() << "loaded";
    } catch (const MLError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
    }
  }
}

TEST(MLModel, eightThreadsGiveTheSameResultsAsOne) {
  TempDir dir;
  // A small MatMul-heavy network: two products, a bias, Tanh, Softmax.
  voxl::testing::SmallModel entry;
  entry.onnxText = std::string(kHeader) + R"(net (float[4, 64] x) => (float[4, 32] y) {
      h = MatMul(x, w1)
      a = Tanh(h)
      o = Gemm <transB = 1> (a, w2, b2)
      y = Softmax(o)
    })";
  std::vector<float> w1(64 * 128), w2(32 * 128), b2(32);
  // Fixed sine and cosine values keep the weights the same on every run without a random seed.
  for (std::size_t i = 0; i < w1.size(); ++i) w1[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 0.2);
  for (std::size_t i = 0; i < w2.size(); ++i) w2[i] = static_cast<float>(std::cos(0.11 * static_cast<double>(i)) * 0.2);
  for (std::size_t i = 0; i < b2.size(); ++i) b2[i] = static_cast<float>(i) * 0.01f;
  entry.initializers = {{"w1", {64, 128}, w1, false}, {"w2", {32, 128}, w2, false}, {"b2", {32}, b2, false}};
  auto model = MLModel::load(writeModelFolder(dir.path(), "Net", entry));

  // 8 threads x 10 rounds x 16 inputs gives 1280 concurrent predictions on one model.
  constexpr int kThreads = 8, kInputs = 16, kRounds = 10;
  std::vector<MLMultiArray> inputs;
  std::vector<std::vector<double>> expected;
  for (int k = 0; k < kInputs; ++k) {
    MLMultiArray x({4, 64}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < x.count(); ++i) x.setValue(i, std::sin(static_cast<double>(k * 1000 + i)));
    inputs.push_back(x);
    // The expected outputs are computed on this thread before any worker thread starts, so the
    // workers only read them.
    expected.push_back(valuesOf(model->prediction(features({{"x", x}})).multiArray("y")));
  }
  // One counter per thread means no two threads write the same element.
  std::vector<int> mismatches(kThreads, 0);
  {
    // std::jthread joins on destruction, so this block ends only after every thread has finished,
    // before the checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r)
          for (int k = 0; k < kInputs; ++k) {
            // Offsetting by t makes different threads work on different inputs at the same moment.
            const int which = (k + t) % kInputs;
            auto y = model->prediction(features({{"x", inputs[static_cast<std::size_t>(which)]}})).multiArray("y");
            // Exact equality is required: this model uses the default of one thread per
            // prediction, so every run should add in the same order.
            if (valuesOf(y) != expected[static_cast<std::size_t>(which)]) ++mismatches[static_cast<std::size_t>(t)];
          }
      });
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

TEST(MLModel, configurationsOutOfRangeAreRefusedBeforeLoading) {
  TempDir dir;
  auto folder =
      writeModelFolder(dir.path(), "Relu", std::string(kHeader) + "g (float[2] x) => (float[2] y) { y = Relu(x) }");
  struct Case {
    MLModelConfiguration configuration;
    const char* message;  // empty: valid
  };
  // The boundaries 1 and 64 are accepted; 0, -3 and 65 and the unknown computeUnits 7 are refused.
  const Case cases[] = {
      {{.threadsPerPrediction = 1}, ""},
      {{.threadsPerPrediction = MLModelConfiguration::kMaxThreadsPerPrediction}, ""},
      {{.threadsPerPrediction = 0}, "Invalid model configuration: threadsPerPrediction 0 is outside 1...64"},
      {{.threadsPerPrediction = -3}, "Invalid model configuration: threadsPerPrediction -3 is outside 1...64"},
      {{.threadsPerPrediction = 65}, "Invalid model configuration: threadsPerPrediction 65 is outside 1...64"},
      {{.computeUnits = static_cast<MLComputeUnits>(7)},
       "Invalid model configuration: computeUnits 7 is not a known value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // An empty message marks a valid case.
    if (*c.message == '\0') {
      EXPECT_NO_THROW(c.configuration.validate());
      // Loading must keep the configuration unchanged; the defaulted operator== compares every
      // field.
      EXPECT_EQ(MLModel::load(folder, c.configuration)->configuration(), c.configuration);
      continue;
    }
    try {
      MLModel::load(folder, c.configuration);
      ADD_FAILURE() << "loaded";
    } catch (const MLError& e) {
      EXPECT_EQ(e.kind(), MLError::Kind::invalidConfiguration);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Products large enough to be split into blocks, one per path: columns of B (MatMul),
// columns of a transposed B (Gemm), rows of A (Conv), rows of a transposed A
// (ConvTranspose). Several callers share the model's workers at once; every result
// must equal the unsplit one.
TEST(MLModel, splitProductsMatchOneThreadUnderConcurrentCallers) {
  TempDir dir;
  voxl::testing::SmallModel entry;
  // Output sizes: x[96,256] times w1[256,512] gives [96,512]; Gemm with transB and w2[512,256]
  // also gives [96,512]; Conv with kernel 3 and pads 1 keeps length 64 + 2 - 3 + 1 = 64;
  // ConvTranspose with stride 2 and kernel 4 gives (64 - 1) * 2 + 4 = 130 over w4's 128 output
  // channels.
  entry.onnxText = std::string(kHeader) + R"(net (float[96, 256] x, float[1, 256, 64] s)
      => (float[96, 512] mm, float[96, 512] gm, float[1, 256, 64] cv, float[1, 128, 130] ct) {
      mm = MatMul(x, w1)
      gm = Gemm <transB = 1, alpha = 0.5> (x, w2, b2)
      cv = Conv <pads = [1, 1]> (s, w3, b3)
      ct = ConvTranspose <strides = [2]> (s, w4)
    })";
  auto wave = [](std::size_t n, double f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(f * static_cast<double>(i)) * 0.1);
    return v;
  };
  entry.initializers = {{"w1", {256, 512}, wave(256 * 512, 0.37), false},
                        {"w2", {512, 256}, wave(512 * 256, 0.11), false},
                        {"b2", {512}, wave(512, 0.5), false},
                        {"w3", {256, 256, 3}, wave(256 * 256 * 3, 0.23), false},
                        {"b3", {256}, wave(256, 0.7), false},
                        {"w4", {256, 128, 4}, wave(256 * 128 * 4, 0.19), false}};
  const auto folder = writeModelFolder(dir.path(), "Net", entry);
  // single runs each product on the caller's thread; split lets each prediction use the caller
  // plus three of the model's workers.
  auto single = MLModel::load(folder);
  auto split = MLModel::load(folder, {.threadsPerPrediction = 4});
  EXPECT_EQ(split->configuration().threadsPerPrediction, 4);

  // 6 callers compete for the same three workers of split.
  constexpr int kCallers = 6, kInputs = 3, kRounds = 4;
  const char* outputs[] = {"mm", "gm", "cv", "ct"};
  std::vector<MLDictionaryFeatureProvider> inputs;
  std::vector<std::vector<std::vector<double>>> expected;
  for (int k = 0; k < kInputs; ++k) {
    MLMultiArray x({96, 256}, MLMultiArrayDataType::float32), s({1, 256, 64}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < x.count(); ++i) x.setValue(i, std::sin(static_cast<double>(k * 7919 + i) * 0.01));
    for (std::int64_t i = 0; i < s.count(); ++i) s.setValue(i, std::cos(static_cast<double>(k * 104729 + i) * 0.03));
    // Each provider is built once and then only read by all callers.
    inputs.push_back(features({{"x", x}, {"s", s}}));
    auto out = single->prediction(inputs.back());
    expected.emplace_back();
    for (const char* name : outputs) expected.back().push_back(valuesOf(out.multiArray(name)));
  }
  std::vector<std::string> failures(kCallers);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kCallers; ++t)
      threads.emplace_back([&, t] {
        // A caller stops after its first recorded failure, so the message reports the earliest
        // mismatch.
        for (int r = 0; r < kRounds && failures[static_cast<std::size_t>(t)].empty(); ++r) {
          const auto which = static_cast<std::size_t>((r + t) % kInputs);
          auto out = split->prediction(inputs[which]);
          for (std::size_t o = 0; o < std::size(outputs); ++o) {
            const auto got = valuesOf(out.multiArray(outputs[o]));
            const auto& want = expected[which][o];
            for (std::size_t i = 0; i < want.size(); ++i)
              if (std::abs(got[i] - want[i]) > 1e-5 * (1.0 + std::abs(want[i]))) {
                failures[static_cast<std::size_t>(t)] = std::string(outputs[o]) + "[" + std::to_string(i) +
                                                        "] = " + std::to_string(got[i]) + ", expected " +
                                                        std::to_string(want[i]);
                break;
              }
          }
        }
      });
  }
  for (int t = 0; t < kCallers; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "caller " << t;
}

TEST(MLModel, statesStartZeroedAndCarryAcrossPredictions) {
  TempDir dir;
  // description.json ties state "total" to output "total_out", so neither is listed as an ordinary
  // input or output.
  auto model = MLModel::load(writeModelFolder(dir.path(), "Acc", std::string(kHeader) + R"(
      acc (float[3] x, float[3] total) => (float[3] y, float[3] total_out) {
        total_out = Add(total, x)
        y = Identity(total_out)
      })",
                                              R"({"states": {"total": {"output": "total_out"}}})"));
  const auto& desc = model->modelDescription();
  // Only x remains as an input, and only y as an output.
  ASSERT_EQ(desc.inputDescriptions().size(), 1u);
  ASSERT_EQ(desc.outputDescriptions().size(), 1u);
  ASSERT_EQ(desc.stateDescriptions().size(), 1u);
  EXPECT_EQ(desc.stateDescriptions()[0].stateConstraint->bufferShape, (std::vector<std::int64_t>{3}));

  auto in = features({{"x", floats({3}, {1, 2, 3})}});
  MLState state = model->makeState();
  model->prediction(in, state);
  // First call: total 0 + [1, 2, 3] = [1, 2, 3]. Second call: [1, 2, 3] + [1, 2, 3] = [2, 4, 6].
  auto second = model->prediction(in, state);
  EXPECT_EQ(valuesOf(second.multiArray("y")), (std::vector<double>{2, 4, 6}));
  EXPECT_EQ(valuesOf(state.multiArray("total")), (std::vector<double>{2, 4, 6}));
  MLState fresh = model->makeState();
  // A new state starts from zero again, so y is just x.
  EXPECT_EQ(valuesOf(model->prediction(in, fresh).multiArray("y")), (std::vector<double>{1, 2, 3}));

  EXPECT_THROW(model->prediction(in), MLError);  // a stateful model needs a state
  auto other = MLModel::load(writeModelFolder(dir.path(), "Other", std::string(kHeader) + kStep));
  // The Step model declares no states, so this state has no buffers, yet it is still refused
  // because another model made it.
  MLState foreign = other->makeState();
  try {
    model->prediction(in, foreign);
    ADD_FAILURE();
  } catch (const MLError& e) {
    EXPECT_STREQ(e.what(), "Invalid state: the state was made by another model");
  }
}

TEST(MLModel, compileTurnsGraphsAndPackagesIntoModelFolders) {
  TempDir dir;
  const std::string relu = std::string(kHeader) + "g (float[2] x) => (float[2] y) { y = Relu(x) }";
  writeFile(dir.path() / "Bare.onnx", voxl::testing::onnxModelBytes(relu));
  // The folder name comes from the source file's stem: Bare.onnx becomes Bare.mlmodelc.
  auto compiled = MLModel::compileModel(dir.path() / "Bare.onnx", dir.path() / "out");
  EXPECT_EQ(compiled, dir.path() / "out" / "Bare.mlmodelc");
  EXPECT_TRUE(fs::exists(compiled / "coremldata.bin"));
  auto model = MLModel::load(compiled);
  // Relu turns [-1, 1] into [0, 1], showing the compiled folder loads and runs.
  EXPECT_EQ(valuesOf(model->prediction(features({{"x", floats({2}, {-1, 1})}})).multiArray("y")),
            (std::vector<double>{0, 1}));

  const auto temporary = MLModel::compileModel(dir.path() / "Bare.onnx");
  EXPECT_EQ(temporary.filename(), "Bare.mlmodelc");
  EXPECT_NO_THROW(MLModel::load(temporary));
  // The temporary form makes its own private parent folder, so the test removes that whole folder.
  fs::remove_all(temporary.parent_path());

  const auto package = dir.path() / "Pkg.mlpackage";
  fs::create_directories(package);
  writeFile(package / "model.onnx", voxl::testing::onnxModelBytes(relu));
  writeFile(package / "description.json", R"({"metadata": {"author": "pkg"}})");
  // The package's description.json is carried into the compiled folder, so its author survives the
  // load.
  EXPECT_EQ(MLModel::load(MLModel::compileModel(package, dir.path() / "out"))->modelDescription().metadata().author,
            "pkg");

  const auto empty = dir.path() / "Empty.mlpackage";
  fs::create_directories(empty);
  try {
    MLModel::compileModel(empty, dir.path() / "out");
    ADD_FAILURE();
  } catch (const MLError& e) {
    EXPECT_EQ(e.kind(), MLError::Kind::compileFailed);
    // A package without a graph is compileFailed, not modelNotFound.
    EXPECT_STREQ(e.what(), "Compile failed: Empty.mlpackage has no model.onnx");
  }
  writeFile(dir.path() / "Junk.onnx", "not a model");
  EXPECT_THROW(MLModel::compileModel(dir.path() / "Junk.onnx", dir.path() / "out"), MLError);
  // A failed compile leaves no output folder behind.
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "Junk.mlmodelc"));
}

TEST(MLModel, batchPredictionsRunInOrder) {
  TempDir dir;
  auto model = MLModel::load(
      writeModelFolder(dir.path(), "Relu", std::string(kHeader) + "g (float[2] x) => (float[2] y) { y = Relu(x) }"));
  MLArrayBatchProvider batch({std::make_shared<MLDictionaryFeatureProvider>(features({{"x", floats({2}, {-1, 5})}})),
                              std::make_shared<MLDictionaryFeatureProvider>(features({{"x", floats({2}, {3, -2})}}))});
  auto out = model->predictions(batch);
  ASSERT_EQ(out.count(), 2);
  auto first = out.features(0).featureValue("y")->multiArrayValue();
  auto second = out.features(1).featureValue("y")->multiArrayValue();
  EXPECT_EQ(valuesOf(*first), (std::vector<double>{0, 5}));
  // Results follow input order: Relu turns [-1, 5] into [0, 5] and [3, -2] into [3, 0].
  EXPECT_EQ(valuesOf(*second), (std::vector<double>{3, 0}));
}

}  // namespace
}  // namespace platform::ml
