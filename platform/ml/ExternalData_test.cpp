// Tensor data in files beside the graph: mapped, bounds-checked, confined to the model
// folder, and not limited to what one protobuf file can hold.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/ml/MLError.h"
#include "platform/ml/MLModel.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <onnx/onnx_pb.h>
#pragma GCC diagnostic pop

namespace platform::ml {
namespace {

namespace fs = std::filesystem;

// y = Gather(W, i): rows of a table kept in an external file.
constexpr const char* kGatherGraph = R"(
  <ir_version: 8, opset_import: ["" : 17]>
  g (int64[1] i) => (float[1, 4] y) <float[2, 4] W = {1, 2, 3, 4, 5, 6, 7, 8}> { y = Gather(W, i) }
)";

// Describes the external_data entries of initializer W. The defaults point at a 32-byte
// weights.bin holding the graph's 2 × 4 floats.
struct External {
  std::string location = "weights.bin";
  std::vector<std::pair<std::string, std::string>> extra;  // more keys, or replacements
  std::vector<std::int64_t> dims;                          // empty: keep the graph's
};

// Writes a model folder whose initializer W points at external data as `ext` says.
fs::path writeExternalModel(const fs::path& parent, const External& ext) {
  onnx::ModelProto model;
  // Starts from the text graph's serialized model, then strips W's inline values so its bytes can
  // come only from the file.
  EXPECT_TRUE(model.ParseFromString(voxl::testing::onnxModelBytes(kGatherGraph)));
  auto* w = model.mutable_graph()->mutable_initializer(0);
  w->clear_float_data();
  w->clear_raw_data();
  // New dims replace the graph's shape. weights.bin is still written with 8 floats, and the caller
  // grows it.
  if (!ext.dims.empty()) {
    w->clear_dims();
    for (auto d : ext.dims) w->add_dims(d);
  }
  w->set_data_location(onnx::TensorProto::EXTERNAL);
  bool hasOffset = false, hasLength = false;
  // An offset or length in extra suppresses the default key of that name, so a case replaces that
  // key rather than adding a second one.
  for (const auto& [k, v] : ext.extra) hasOffset |= k == "offset", hasLength |= k == "length";
  auto add = [&](const std::string& k, const std::string& v) {
    auto* e = w->add_external_data();
    e->set_key(k);
    e->set_value(v);
  };
  add("location", ext.location);
  if (!hasOffset) add("offset", "0");
  // 32 bytes is W's 2 × 4 floats at 4 bytes each; with custom dims no length key is written.
  if (!hasLength && ext.dims.empty()) add("length", "32");
  // Extra keys come last, after location and the defaults.
  for (const auto& [k, v] : ext.extra) add(k, v);
  const fs::path folder = parent / "G.mlmodelc";
  fs::create_directories(folder);
  std::ofstream(folder / "coremldata.bin") << "voxl-mlmodelc 1\n";
  std::ofstream(folder / "model.onnx", std::ios::binary) << model.SerializeAsString();
  const float table[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::ofstream(folder / "weights.bin", std::ios::binary).write(reinterpret_cast<const char*>(table), sizeof table);
  return folder;
}

// Feeds row as a one-element int32 array, though the graph declares int64, and returns the
// output's values in order.
std::vector<float> gatherRow(const MLModel& model, std::int64_t row) {
  MLMultiArray i({1}, MLMultiArrayDataType::int32);
  i.setValue(0, static_cast<double>(row));
  auto y = model.prediction(MLDictionaryFeatureProvider({{"i", MLFeatureValue(i)}})).multiArray("y");
  std::vector<float> values;
  for (std::int64_t k = 0; k < y.count(); ++k) values.push_back(static_cast<float>(y.value(k)));
  return values;
}

TEST(ExternalData, loadsAndPredictsAndCompilesWithItsDataFile) {
  voxl::testing::TempDir dir;
  const auto folder = writeExternalModel(dir.path(), {});
  auto model = MLModel::load(folder);
  // Row 1 of the row-major 2 × 4 table is 5, 6, 7, 8.
  EXPECT_EQ(gatherRow(*model, 1), (std::vector<float>{5, 6, 7, 8}));

  // Compiling a package copies the data file beside the graph.
  const fs::path package = dir.path() / "P.mlpackage";
  fs::create_directories(package);
  fs::copy_file(folder / "model.onnx", package / "model.onnx");
  fs::copy_file(folder / "weights.bin", package / "weights.bin");
  // The package holds only model.onnx and weights.bin. Row 0 predicting 1, 2, 3, 4 after loading
  // the compiled output shows the data file went with it.
  auto compiled = MLModel::load(MLModel::compileModel(package, dir.path() / "out"));
  EXPECT_EQ(gatherRow(*compiled, 0), (std::vector<float>{1, 2, 3, 4}));
}

TEST(ExternalData, refusesEveryMaliciousReference) {
  voxl::testing::TempDir outside;
  // 64 bytes outside every model folder: the target of the parent-folder, absolute-path and link
  // cases.
  std::ofstream(outside.path() / "secret.bin", std::ios::binary) << std::string(64, 'x');
  struct Case {
    const char* name;
    External ext;
    const char* message;
  };
  // The numeric cases work out as follows. Offset 8 plus the default length 32 ends at byte 40 of
  // a 32-byte file. The largest uint64 is rejected as an invalid offset. The largest int64 parses,
  // but adding 32 overflows, so the range lies outside. Length 16 is half of W's 32 bytes.
  const Case cases[] = {
      {"parent folder", {"../secret.bin", {}, {}}, "leads out of the model folder"},
      {"absolute path", {(outside.path() / "secret.bin").string(), {}, {}}, "absolute path"},
      {"link out of the folder", {"link.bin", {}, {}}, "leads out of the model folder"},
      {"missing file", {"none.bin", {}, {}}, "cannot be read"},
      {"past the end", {"weights.bin", {{"offset", "8"}}, {}}, "lies outside"},
      {"huge offset", {"weights.bin", {{"offset", "18446744073709551615"}}, {}}, "invalid external data offset"},
      {"offset overflow", {"weights.bin", {{"offset", "9223372036854775807"}}, {}}, "lies outside"},
      {"length disagrees", {"weights.bin", {{"length", "16"}}, {}}, "bytes of external data"},
      {"length not a number", {"weights.bin", {{"length", "32x"}}, {}}, "invalid external data length"},
      {"unknown key", {"weights.bin", {{"basepath", "/"}}, {}}, "unknown external data key"},
      {"the folder itself", {".", {}, {}}, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    const auto folder = writeExternalModel(dir.path(), c.ext);
    // The link is made in every case's folder, but only the case whose location names link.bin
    // reads it.
    fs::create_symlink(outside.path() / "secret.bin", folder / "link.bin");
    try {
      MLModel::load(folder);
      ADD_FAILURE() << "loaded";
    } catch (const MLError& e) {
      // Every rejected reference here is of kind invalidModel, not the unsupportedModel used for
      // types or operators the runtime does not take.
      EXPECT_EQ(e.kind(), MLError::Kind::invalidModel) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A table of more than 2 GiB (a sparse file: only the rows read are ever touched)
// loads and predicts; the 1 GiB limit on computed values does not apply to weights
// whose bytes are in a file.
TEST(ExternalData, loadsATableLargerThan2GiB) {
  voxl::testing::TempDir dir;
  // 2^27 rows × 16 bytes is 2 GiB, and 64 more rows add 1 KiB, so the file exceeds 2^31 bytes.
  constexpr std::int64_t rows = (std::int64_t{1} << 27) + 64;  // 16 bytes a row: 2 GiB + 1 KiB
  const auto folder = writeExternalModel(dir.path(), {"weights.bin", {}, {rows, 4}});
  {
    const float last[4] = {9, 10, 11, 12};
    // Opened for both reading and writing so the existing 32 bytes are kept. Writing past the end
    // extends the file and leaves a gap that reads as zeros.
    std::fstream f(folder / "weights.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((rows - 1) * 16));
    f.write(reinterpret_cast<const char*>(last), sizeof last);
  }
  // 2 << 30 is 2 GiB.
  ASSERT_GT(fs::file_size(folder / "weights.bin"), std::uintmax_t{2} << 30);
  auto model = MLModel::load(folder);
  // The last row is read from the far end of the file, row 1 from the original bytes, and row rows
  // − 2 from the gap, hence zeros.
  EXPECT_EQ(gatherRow(*model, rows - 1), (std::vector<float>{9, 10, 11, 12}));
  EXPECT_EQ(gatherRow(*model, 1), (std::vector<float>{5, 6, 7, 8}));
  EXPECT_EQ(gatherRow(*model, rows - 2), (std::vector<float>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace platform::ml
