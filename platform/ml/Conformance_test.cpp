// ONNX's own operator conformance cases (the node tests shipped with Debian's
// python3-onnx), written at test time by scripts/onnx-node-cases.py and run through the
// loader and executor. Every case whose operators all appear in the kernel table must
// pass, or be refused at load for a feature the README names as unsupported (listed
// below). Cases of operators the runtime does not claim are not run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/ml/MLError.h"
#include "platform/ml/internal/Graph.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <onnx/onnx_pb.h>
#pragma GCC diagnostic pop

namespace platform::ml::internal {
namespace {

namespace fs = std::filesystem;

// Cases the loader refuses by design: the case-name prefix and the feature, which the
// README's operator table names as unsupported.
struct Refusal {
  // Matched against the start of the case folder's name, so one entry covers every case whose name
  // begins with it.
  const char* prefix;
  // Searched for as plain text in the README from "### Not supported" on; a case refused for this
  // feature fails if that text is absent there.
  const char* feature;
};
constexpr Refusal kRefusals[] = {
    {"test_cast_BFLOAT16_to_FLOAT", "bfloat16"},
    {"test_cast_FLOAT_to_BFLOAT16", "bfloat16"},
    {"test_castlike_BFLOAT16_to_FLOAT", "bfloat16"},
    {"test_castlike_FLOAT_to_BFLOAT16", "bfloat16"},
    {"test_cast_FLOAT_to_STRING", "string tensors"},
    {"test_cast_STRING_to_FLOAT", "string tensors"},
    {"test_castlike_FLOAT_to_STRING", "string tensors"},
    {"test_castlike_STRING_to_FLOAT", "string tensors"},
    {"test_equal_string", "string tensors"},
    {"test_convtranspose_3d", "ConvTranspose over 3 spatial dimensions"},
    {"test_identity_opt", "optional values"},
    {"test_identity_sequence", "sequences"},
    {"test_if_opt", "optional values"},
    {"test_if_seq", "sequences"},
    {"test_max_int16", "int16"},
    {"test_max_uint16", "uint16"},
    {"test_max_uint32", "uint32"},
    {"test_max_uint64", "uint64"},
    {"test_min_int16", "int16"},
    {"test_min_uint16", "uint16"},
    {"test_min_uint32", "uint32"},
    {"test_min_uint64", "uint64"},
    {"test_mod_mixed_sign_int16", "int16"},
    {"test_mod_uint16", "uint16"},
    {"test_mod_uint32", "uint32"},
    {"test_mod_uint64", "uint64"},
    {"test_batchnorm_epsilon_training_mode", "BatchNormalization in training mode"},
    {"test_batchnorm_example_training_mode", "BatchNormalization in training mode"},
    {"test_pow_types_float32_uint32", "uint32"},
    {"test_pow_types_float32_uint64", "uint64"},
};

// Its empty prefix is never used. refusalFor returns this entry when the model imports a
// default-domain operator set below kMinOpset.
constexpr Refusal kOldOperatorSets{"", "operator sets before 7"};

// Returns why a case may be refused at load, or nullptr when it must load. The operator-set check
// comes first, so an old-opset case is put down to that even if its name also matches a prefix.
// Both the empty domain and "ai.onnx" count as the default domain.
const Refusal* refusalFor(const std::string& name, const onnx::ModelProto& model) {
  for (const auto& imp : model.opset_import())
    if ((imp.domain().empty() || imp.domain() == "ai.onnx") && imp.version() < kMinOpset) return &kOldOperatorSets;
  for (const auto& r : kRefusals)
    if (name.rfind(r.prefix, 0) == 0) return &r;
  return nullptr;
}

// Cases whose outputs are random draws (numpy's generator): only their shapes and
// element types are compared.
constexpr const char* kRandomOutputs[] = {"test_bernoulli", "test_training_dropout", "test_training_dropout_default",
                                          "test_training_dropout_mask", "test_training_dropout_default_mask"};

// Dropout cases match only by their whole name. Every name beginning with test_bernoulli matches,
// so all Bernoulli variants are treated as random.
bool randomOutputs(const std::string& name) {
  for (const char* r : kRandomOutputs)
    if (name == r || (name.rfind(r, 0) == 0 && std::string_view(r) == "test_bernoulli")) return true;
  return false;
}

// Reads the whole file in binary mode, so serialized protobufs and the README come back byte for
// byte.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gathers operator names from the graph and from every graph nested in attributes, both the single
// g and the graphs list. A case is then run only if the operators inside If or Loop bodies are
// claimed too. Default-domain operators keep their bare name; others are written as
// domain.op_type.
void collectOps(const onnx::GraphProto& g, std::set<std::string>& ops) {
  for (const auto& n : g.node()) {
    ops.insert(n.domain().empty() || n.domain() == "ai.onnx" ? n.op_type() : n.domain() + "." + n.op_type());
    for (const auto& a : n.attribute()) {
      if (a.has_g()) collectOps(a.g(), ops);
      for (const auto& sub : a.graphs()) collectOps(sub, ops);
    }
  }
}

// Constant counts as claimed although the kernel table has no row for it; the README table test
// adds a Constant row by hand as well.
bool claimed(const std::string& op) { return op == "Constant" || hasKernel(op); }

// Throws std::runtime_error when the bytes do not parse; the file name goes to decodeTensor along
// with the proto.
Tensor readTensor(const fs::path& path) {
  onnx::TensorProto proto;
  const std::string bytes = readBytes(path);
  if (!proto.ParseFromString(bytes)) throw std::runtime_error("unreadable " + path.string());
  return decodeTensor(proto, path.filename().string());
}

// Compares like ONNX's backend tests: floats within rtol 1e-3, atol 1e-7 (NaN equal
// to NaN), everything else exactly.
std::string compare(const Tensor& expected, const Tensor& actual, bool valuesToo) {
  // Shape is checked before element type, and both before values, so a shape mismatch is what gets
  // reported even if the types differ too.
  if (expected.shape != actual.shape)
    return "shape " + shapeString(actual.shape) + ", expected " + shapeString(expected.shape);
  if (expected.type != actual.type)
    return std::string("element type ") + nameOf(actual.type) + ", expected " + nameOf(expected.type);
  // Random-output cases stop here: a matching shape and type is a pass.
  if (!valuesToo) return {};
  const bool floating = isFloating(expected.type);
  const double rtol = expected.type == ElementType::f16 ? 1e-3 : 1e-3;
  // The shapes are equal by now, so expected.count bounds both tensors. Both sides are widened to
  // double, whatever their element type.
  for (std::int64_t i = 0; i < expected.count; ++i) {
    const double e = loadAsDouble(expected.data, expected.type, i);
    const double a = loadAsDouble(actual.data, actual.type, i);
    if (floating) {
      if (std::isnan(e) && std::isnan(a)) continue;
      if (std::isinf(e) && e == a) continue;
      // The tolerance grows with the expected value: for e = 100 the actual value may differ by up
      // to 0.1000001, for e = 0 only by 1e-7.
      if (std::fabs(a - e) <= 1e-7 + rtol * std::fabs(e)) continue;
    } else if (a == e) {
      continue;
    }
    // Only the first mismatching element is reported.
    std::ostringstream s;
    s << "element " << i << " is " << a << ", expected " << e;
    return s.str();
  }
  return {};
}

// Runs one case: empty when it passed, else what went wrong.
std::string runCase(const fs::path& folder, const LoadedGraph& loaded, bool valuesToo) {
  const Graph& graph = *loaded.graph;
  std::vector<fs::path> sets;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_directory()) sets.push_back(e.path());
  // Each subfolder of a case is one data set. Sorting gives a fixed order on any file system, and
  // the first failing set ends the case.
  std::sort(sets.begin(), sets.end());
  for (const auto& set : sets) {
    // One slot per graph input. A slot whose input_j.pb is absent keeps a default-constructed
    // Tensor and is passed that way.
    std::vector<Tensor> inputs(graph.inputs.size());
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      const auto path = set / ("input_" + std::to_string(j) + ".pb");
      if (fs::exists(path)) inputs[j] = readTensor(path);
    }
    std::vector<Tensor> outputs;
    // Only runGraph's exceptions become a failure message here; a tensor file that does not parse
    // throws out of runCase.
    try {
      outputs = runGraph(graph, std::move(inputs));
    } catch (const std::exception& e) {
      return set.filename().string() + ": " + e.what();
    }
    // Outputs with no output_j.pb beside them are not compared.
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      const auto path = set / ("output_" + std::to_string(j) + ".pb");
      if (!fs::exists(path)) continue;
      const std::string diff = compare(readTensor(path), outputs[j], valuesToo);
      if (!diff.empty()) return set.filename().string() + " output " + std::to_string(j) + ": " + diff;
    }
  }
  return {};
}

// The README's operator table lists exactly the kernel table's rows.
TEST(Conformance, ReadmeOperatorTableIsTheKernelTable) {
  // Takes the README text between "## Operators" and "### Not supported" and collects its table
  // rows.
  const std::string readme = readBytes(voxl::testing::sourceDir() / "platform" / "ml" / "README.md");
  const auto begin = readme.find("## Operators"), end = readme.find("### Not supported");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::set<std::string> documented;
  std::istringstream lines(readme.substr(begin, end - begin));
  for (std::string line; std::getline(lines, line);) {
    // Keeps lines starting "| ", skipping the header row ("| Operator ...") and the "| ---"
    // separator.
    if (line.rfind("| ", 0) != 0 || line.rfind("| Operator ", 0) == 0 || line.rfind("| ---", 0) == 0) continue;
    std::vector<std::string> cells;
    // The leading '|' is dropped so getline yields the cells in order. Each cell is trimmed of
    // spaces, and an all-space cell becomes empty.
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      const auto a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
    }
    ASSERT_GE(cells.size(), 3u) << line;
    // Only the first three cells (operator, opset range, types) are compared, joined as "a | b |
    // c"; any later cells are ignored.
    documented.insert(cells[0] + " | " + cells[1] + " | " + cells[2]);
  }
  // Constant has no kernel but is claimed, so its row is written by hand. The range uses an en
  // dash (U+2013), which the README must use too, as in "Constant | 7–21 | ...".
  std::set<std::string> table{"Constant | 7\u201321 | float, float16, double, int8, uint8, int32, int64, bool"};
  // Each kernel entry becomes "operator | first–last | types", the same form parsed from the
  // README above.
  for (const auto& k : kernelTable())
    table.insert(std::string(k.op) + " | " + std::to_string(k.firstOpset) + "\u2013" + std::to_string(k.lastOpset) +
                 " | " + std::string(k.types));
  // Checked both ways, so a row missing from either side, or differing in any of its three cells,
  // is named.
  for (const auto& row : table) EXPECT_TRUE(documented.count(row)) << "the README lacks: " << row;
  for (const auto& row : documented) EXPECT_TRUE(table.count(row)) << "the kernel table lacks: " << row;
}

TEST(Conformance, OnnxNodeCasesOfClaimedOperators) {
  voxl::testing::TempDir dir;
  // The script writes each case as a folder in the temporary directory. Its output goes to a log,
  // which is shown only if the script exits non-zero.
  const fs::path script = voxl::testing::sourceDir() / "scripts" / "onnx-node-cases.py";
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + dir.path().string() + "' > '" +
                              (dir.path() / "log").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << readBytes(dir.path() / "log");

  std::vector<fs::path> cases;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.is_directory()) cases.push_back(e.path());
  std::sort(cases.begin(), cases.end());
  // A floor on the case count, so a script that writes few or no cases cannot pass by running
  // nothing.
  ASSERT_GT(cases.size(), 800u);

  // The README's section on what is refused.
  const std::string readmeText = readBytes(voxl::testing::sourceDir() / "platform" / "ml" / "README.md");
  const auto unsupportedAt = readmeText.find("### Not supported");
  ASSERT_NE(unsupportedAt, std::string::npos);
  // Refusal features are searched for only in the text from "### Not supported" on.
  const std::string readme = readmeText.substr(unsupportedAt);

  // run counts the cases whose operators are all claimed, and passed and refused are parts of it.
  // failures also holds unreadable models, which are not counted in run.
  int run = 0, passed = 0, refused = 0;
  std::vector<std::string> failures;
  for (const auto& folder : cases) {
    const std::string name = folder.filename().string();
    onnx::ModelProto model;
    const std::string bytes = readBytes(folder / "model.onnx");
    if (!model.ParseFromString(bytes)) {
      failures.push_back(name + ": unreadable model");
      continue;
    }
    std::set<std::string> ops;
    collectOps(model.graph(), ops);
    // A case with any unclaimed operator, including one nested in a subgraph, is skipped without
    // being counted.
    if (!std::all_of(ops.begin(), ops.end(), claimed)) continue;
    ++run;
    // A listed case that loads anyway is still run and must pass like any other.
    const Refusal* expectedRefusal = refusalFor(name, model);
    LoadedGraph loaded;
    try {
      loaded = loadGraph(std::as_bytes(std::span(bytes.data(), bytes.size())), name);
    } catch (const MLError& e) {
      // A refusal is accepted only if it is of kind unsupportedModel and the case is listed. Any
      // other load error, or a refusal of an unlisted case, is a failure.
      if (e.kind() == MLError::Kind::unsupportedModel && expectedRefusal) {
        ++refused;
        EXPECT_NE(readme.find(expectedRefusal->feature), std::string::npos)
            << name << ": the README does not name " << expectedRefusal->feature << " as unsupported";
        continue;
      }
      failures.push_back(name + ": refused at load: " + e.what());
      continue;
    }
    if (std::getenv("VOXL_CONFORMANCE_TRACE")) std::cerr << name << "\n";  // which case a crash is in
    // Random-output cases are compared on shape and element type only.
    const std::string result = runCase(folder, loaded, !randomOutputs(name));
    if (result.empty()) {
      ++passed;
    } else {
      failures.push_back(name + ": " + result);
    }
  }
  // Failures are gathered and reported after the summary, so every failing case is listed, not
  // just the first.
  std::cout << "conformance: " << run << " run, " << passed << " passed, " << refused << " refused by design, "
            << failures.size() << " failed\n";
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace platform::ml::internal
