/*
 * Loads a compiled model folder into a shared, const model, compiles a package or a bare graph
 * file into such a folder, and runs predictions. load() checks the folder layout, parses the graph
 * and the optional description, and keeps them in Impl with a worker pool and a tensor arena.
 * prediction() checks output backings, binds inputs and state buffers into graph-ordered tensors
 * and runs the graph. It then routes each result into a caller backing, a state buffer or a new
 * array. Results overlapping any destination are copied aside before the writes begin.
 */
#include "platform/ml/MLModel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/ml/MLError.h"
#include "platform/ml/internal/ModelFolder.h"
#include "platform/ml/internal/TensorArena.h"
#include "platform/ml/internal/WorkerPool.h"

#include <cblas.h>

namespace platform::ml {

namespace fs = std::filesystem;
using internal::ElementType;
using internal::Tensor;

struct MLModel::Impl {
  fs::path url;
  MLModelConfiguration configuration;
  internal::ModelFolderContents contents;
  // Workers for large products (threadsPerPrediction - 1 of them); null for one thread.
  std::unique_ptr<internal::WorkerPool> pool;
  // Memory the predictions' values reuse; blocks still held (outputs) outlive it.
  std::shared_ptr<internal::TensorArena> arena = std::make_shared<internal::TensorArena>();
  // The arena is held by shared pointer and may outlive the model, but it is closed when the model
  // goes, whoever still holds it.
  ~Impl() { arena->close(); }
};

namespace {

std::string describeShape(const std::vector<std::int64_t>& shape) { return internal::shapeString(shape); }

// Renders the accepted shapes for an error message. A fixed constraint gives its exact shape,
// enumerated shapes are joined by " or ", and ranges are listed per dimension. For example, ranges
// {1, 4} and {160, -1} give "[1...4, 160...]".
std::string allowedShapes(const MLMultiArrayConstraint& c) {
  switch (c.shapeConstraint.type) {
    case MLMultiArrayShapeConstraint::Type::unspecified: return describeShape(c.shape);
    case MLMultiArrayShapeConstraint::Type::enumerated: {
      std::string s;
      // The separator depends on whether anything has been written yet, so the first shape gets no
      // leading " or ".
      for (const auto& e : c.shapeConstraint.enumeratedShapes) s += (s.empty() ? "" : " or ") + describeShape(e);
      return s;
    }
    case MLMultiArrayShapeConstraint::Type::range: {
      std::string s = "[";
      const auto& r = c.shapeConstraint.sizeRangeForDimension;
      for (std::size_t i = 0; i < r.size(); ++i) {
        s += (i ? ", " : "") + std::to_string(r[i].min) + "..." + (r[i].max < 0 ? "" : std::to_string(r[i].max));
      }
      return s + "]";
    }
  }
  // Reached only for a type value outside the three enumerators.
  return "?";
}

// Debian's OpenBLAS is the threaded build, and concurrent threaded level-3 calls queue
// behind one lock. Every prediction runs on its caller's thread instead, so callers get
// parallelism by predicting from several threads.
void singleThreadedBlas() {
  // call_once sets the thread count once per process, even when several threads load models at the
  // same time. The setting applies to every later BLAS call in the process.
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// Holds a caller's array alive for as long as a tensor over its memory lives.
std::shared_ptr<void> keepAlive(const MLMultiArray& array) {
  auto holder = std::make_shared<MLMultiArray>(array);
  // Aliasing constructor. The pointer addresses the array's data but shares ownership of a heap
  // MLMultiArray built from the caller's, so whatever that array keeps alive stays alive as long
  // as the tensor does.
  return std::shared_ptr<void>(holder, array.dataPointer());
}

// Requires desc to carry a multi-array constraint, and checks the shape before any memory is
// touched. On the wrap path the graph reads the caller's memory directly. On the other path a
// fresh contiguous tensor of the graph's element type is filled with converted elements.
Tensor bindArray(const MLFeatureDescription& desc, const internal::ValueInfo& graphInput, const MLMultiArray& array) {
  const auto& c = *desc.multiArrayConstraint;
  if (!c.allows(array.shape()))
    throw MLError::featureMismatch(
        desc.name, "shape " + describeShape(array.shape()) + " is not allowed (expected " + allowedShapes(c) + ")");
  const ElementType from = internal::fromDataType(array.dataType());
  if (array.isContiguous() && from == graphInput.type)
    return Tensor::wrap(from, array.shape(), array.dataPointer(), keepAlive(array));
  // Strided (padded) or another element type: gather the elements into graph layout.
  Tensor t = Tensor::allocate(graphInput.type, array.shape());
  internal::copyStrided(array.dataPointer(), from, array.strides(), t.data, t.type,
                        MLMultiArray::contiguousStrides(array.shape()), array.shape());
  return t;
}

// Builds a tensor with one dimension of size 1 for each graph dimension, and places the number in
// its only element. For example, graph dims [1, 1] give shape [1, 1], and a graph with no dims
// gives a rank-0 tensor. Any graph dimension of 1 or less becomes 1.
Tensor bindScalar(const MLFeatureDescription& desc, const internal::ValueInfo& graphInput, double value) {
  std::vector<std::int64_t> shape;
  for (auto d : graphInput.dims) {
    if (d > 1) throw MLError::featureMismatch(desc.name, "a single number was given for an array input");
    shape.push_back(1);
  }
  Tensor t = Tensor::allocate(graphInput.type, shape);
  // The value is converted to the graph input's element type on store.
  internal::storeFromDouble(t.data, t.type, 0, value);
  return t;
}

// A new output array holding a result. A value computed for this call alone in the
// output's element type becomes the array's memory as it is (a cache the caller feeds
// back can then grow in place); anything else (a constant, an input passed through, a
// value two outputs share, another element type) is copied.
MLMultiArray newOutput(const Tensor& t, MLMultiArrayDataType dataType) {
  // Handing the tensor's memory over requires three things: a matching element type, sole
  // ownership of the buffer, and an address aligned to kAlignment. The deleter keeps the tensor's
  // buffer owner alive until the array's storage is released.
  auto strides = MLMultiArray::contiguousStrides(t.shape);
  if (internal::fromDataType(dataType) == t.type && t.soleOwner() &&
      reinterpret_cast<std::uintptr_t>(t.data) % MLMultiArray::kAlignment == 0)
    return MLMultiArray(t.data, t.shape, dataType, std::move(strides),
                        [owner = t.buffer](void*) mutable { owner.reset(); });
  // Otherwise a newly allocated array receives a converting copy from the tensor's contiguous
  // layout.
  MLMultiArray array(t.shape, dataType);
  internal::copyStrided(t.data, t.type, strides, array.dataPointer(), internal::fromDataType(dataType), array.strides(),
                        t.shape);
  return array;
}

// The byte ranges [a, a+aBytes) and [b, b+bBytes) overlap when each one starts before the other
// ends. For example, 8 bytes at 100 overlap a range starting at 104, but not one starting at 108.
// An empty range never overlaps anything, so empty tensors never count.
bool rangesOverlap(const void* a, std::size_t aBytes, const void* b, std::size_t bBytes) {
  if (aBytes == 0 || bBytes == 0) return false;
  const auto* pa = static_cast<const char*>(a);
  const auto* pb = static_cast<const char*>(b);
  return pa < pb + bBytes && pb < pa + aBytes;
}

}  // namespace

MLModel::MLModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLModel::~MLModel() = default;

// The checks run in a fixed order so that each missing piece gets its own error kind: an absent
// path, not a folder, no marker file, no graph. Only then is the graph read under a size cap and
// parsed. The description file is optional.
std::shared_ptr<const MLModel> MLModel::load(const fs::path& modelFolder, const MLModelConfiguration& configuration) {
  // Filesystem queries take an error code, so an unreadable path reads as false instead of
  // throwing a filesystem_error outside the MLError family.
  std::error_code ec;
  configuration.validate();
  if (!fs::exists(modelFolder, ec)) throw MLError::modelNotFound(modelFolder.string());
  const std::string where = modelFolder.filename().string();
  if (!fs::is_directory(modelFolder, ec))
    throw MLError::invalidModel(where, "a model is a folder named <Name>.mlmodelc");
  if (!fs::is_regular_file(modelFolder / internal::kMarkerFile, ec))
    throw MLError::invalidModel(where, std::string("the folder has no ") + internal::kMarkerFile);
  // Only a graph that is not there at all means a folder of another runtime; anything
  // else in its place (a folder, a device, a link loop) is reported by the read.
  if (fs::symlink_status(modelFolder / internal::kGraphFile, ec).type() == fs::file_type::not_found) {
    throw MLError::missingGraph(modelFolder.string());
  }

  singleThreadedBlas();
  const auto bytes = internal::readFile(modelFolder / internal::kGraphFile, internal::kMaxGraphBytes, where);
  auto graph = internal::loadGraph(bytes, where, modelFolder);
  std::string description;
  if (fs::exists(modelFolder / internal::kDescriptionFile, ec)) {
    const auto text =
        internal::readFile(modelFolder / internal::kDescriptionFile, internal::kMaxDescriptionBytes, where);
    description.assign(reinterpret_cast<const char*>(text.data()), text.size());
  }
  auto impl = std::make_unique<Impl>();
  impl->url = modelFolder;
  impl->configuration = configuration;
  impl->contents = internal::describe(std::move(graph), description, where);
  // For example, threadsPerPrediction 4 makes 3 workers. At 1 or less, pool stays null.
  if (configuration.threadsPerPrediction > 1)
    impl->pool = std::make_unique<internal::WorkerPool>(configuration.threadsPerPrediction - 1);
  return std::shared_ptr<const MLModel>(new MLModel(std::move(impl)));
}

// Accepts either a <Name>.mlpackage folder holding the graph and an optional description, or a
// bare graph file. Files are written into a hidden staging folder and renamed to the target only
// once complete. A failure before the final rename leaves any earlier target untouched and removes
// the staging folder.
fs::path MLModel::compileModel(const fs::path& source, const fs::path& destinationDirectory) {
  std::error_code ec;
  if (!fs::exists(source, ec)) throw MLError::modelNotFound(source.string());
  fs::path graphPath, descriptionPath;
  const std::string where = source.filename().string();
  if (fs::is_directory(source, ec)) {
    if (source.extension() != ".mlpackage")
      throw MLError::compileFailed(where + " is a folder but not a <Name>.mlpackage");
    graphPath = source / internal::kGraphFile;
    descriptionPath = source / internal::kDescriptionFile;
    if (!fs::is_regular_file(graphPath, ec)) throw MLError::compileFailed(where + " has no " + internal::kGraphFile);
  } else {
    graphPath = source;
  }
  const auto bytes = internal::readFile(graphPath, internal::kMaxGraphBytes, where);
  std::string description;
  if (!descriptionPath.empty() && fs::exists(descriptionPath, ec)) {
    const auto text = internal::readFile(descriptionPath, internal::kMaxDescriptionBytes, where);
    description.assign(reinterpret_cast<const char*>(text.data()), text.size());
  }
  // Check it as a load would before writing anything. External tensor data is read
  // from beside the graph and copied into the compiled folder.
  const fs::path dataFolder = graphPath.parent_path().empty() ? fs::path(".") : graphPath.parent_path();
  std::vector<std::string> externalFiles;
  {
    // The scope drops the parsed graph once it has been checked; only the names of its external
    // data files are kept, for copying.
    auto loaded = internal::loadGraph(bytes, where, dataFolder);
    externalFiles = loaded.externalFiles;
    internal::describe(std::move(loaded), description, where);
  }

  const fs::path target = destinationDirectory / (source.stem().string() + ".mlmodelc");
  // For example, source Foo.mlpackage gives the staging folder .Foo.mlmodelc.partial and the
  // target Foo.mlmodelc, both in destinationDirectory.
  const fs::path staging = destinationDirectory / ("." + source.stem().string() + ".mlmodelc.partial");
  fs::create_directories(destinationDirectory, ec);
  if (ec) throw MLError::compileFailed("cannot create " + destinationDirectory.string() + ": " + ec.message());
  // Staging left over from an interrupted run is cleared first, and create_directory reports
  // anything still blocking the name.
  fs::remove_all(staging, ec);
  fs::create_directory(staging, ec);
  if (ec) throw MLError::compileFailed("cannot create " + staging.string() + ": " + ec.message());
  auto write = [&](const char* name, const void* data, std::size_t size) {
    std::ofstream out(staging / name, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // flush returns the stream, which tests false if opening, writing or flushing failed.
    if (!out.flush()) throw MLError::compileFailed("cannot write " + (staging / name).string());
  };
  try {
    write(internal::kGraphFile, bytes.data(), bytes.size());
    if (!description.empty()) write(internal::kDescriptionFile, description.data(), description.size());
    // Writing the marker file is what lets load() accept the folder.
    write(internal::kMarkerFile, internal::kMarkerContent, std::strlen(internal::kMarkerContent));
    for (const auto& location : externalFiles) {
      const fs::path to = staging / location;
      // A location may contain subfolders, so their parents are created first. A failure here
      // surfaces through copy_file below.
      fs::create_directories(to.parent_path(), ec);
      if (!fs::copy_file(dataFolder / location, to, fs::copy_options::overwrite_existing, ec))
        throw MLError::compileFailed("cannot copy " + location + ": " + ec.message());
    }
    // Renaming onto an existing non-empty folder can fail, so the old target is removed first.
    // Between these two calls the target does not exist.
    fs::remove_all(target, ec);
    fs::rename(staging, target, ec);
    if (ec) throw MLError::compileFailed("cannot move the model into " + target.string() + ": " + ec.message());
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }
  return target;
}

// Compiles into a fresh folder created by mkdtemp under the system temporary directory, which the
// caller owns afterwards. If the compile fails, that folder is removed too.
fs::path MLModel::compileModel(const fs::path& source) {
  std::error_code ec;
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern names the created folder.
  std::string pattern = (fs::temp_directory_path(ec) / "voxl-compiled-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr)
    throw MLError::compileFailed("cannot create a folder under the temporary directory");
  try {
    return compileModel(source, pattern);
  } catch (...) {
    fs::remove_all(pattern, ec);
    throw;
  }
}

const MLModelDescription& MLModel::modelDescription() const { return impl_->contents.description; }
const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }
const fs::path& MLModel::modelURL() const { return impl_->url; }

MLDictionaryFeatureProvider MLModel::prediction(const MLFeatureProvider& input,
                                                const MLPredictionOptions& options) const {
  // A stateful model needs its state buffers as graph inputs, so this call is refused rather than
  // run without them.
  if (!impl_->contents.states.empty())
    throw MLError::invalidState("the model is stateful; predict with a state from makeState()");
  // With no states in the model, this empty state passes the owner check in the other overload and
  // adds no inputs.
  MLState none(this, {});
  return prediction(input, none, options);
}

// Every MLError thrown before the final write loop leaves caller backings unwritten by this
// function. This holds for bad backings, missing or mismatched inputs, graph failures and wrong
// shapes.
MLDictionaryFeatureProvider MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                const MLPredictionOptions& options) const {
  const auto& contents = impl_->contents;
  const auto& graph = *contents.graph.graph;
  // Ownership is the identity of the model object that made the state, not equal contents.
  if (state.owner_ != this) throw MLError::invalidState("the state was made by another model");

  // Backings: known outputs, the declared element type, a fixed shape where known.
  for (const auto& [name, backing] : options.outputBackings) {
    const internal::FeatureBinding* binding = nullptr;
    for (const auto& o : contents.outputs)
      if (o.description.name == name) binding = &o;
    if (!binding) throw MLError::invalidOutputBacking(name, "the model has no output of that name");
    // Dereferenced unconditionally, so every described output is taken to be a multi-array.
    const auto& c = *binding->description.multiArrayConstraint;
    if (backing.dataType() != c.dataType)
      throw MLError::invalidOutputBacking(name, "element type " + std::string(dataTypeName(backing.dataType())) +
                                                    " where the output is " + std::string(dataTypeName(c.dataType)));
    if (c.shapeConstraint.type == MLMultiArrayShapeConstraint::Type::unspecified && backing.shape() != c.shape)
      throw MLError::invalidOutputBacking(
          name, "shape " + describeShape(backing.shape()) + " where the output is " + describeShape(c.shape));
  }

  // Opened before any input tensor is allocated and held until this call returns.
  internal::ArenaScope scope(impl_->arena);
  // Inputs in graph order; an undefined tensor lets an optional input take its default.
  std::vector<Tensor> inputs(graph.inputs.size());
  for (const auto& binding : contents.inputs) {
    const auto& desc = binding.description;
    const auto& graphInput = graph.inputs[binding.graphIndex];
    const auto value = input.featureValue(desc.name);
    if (!value) {
      // The tensor at this index stays undefined.
      if (desc.isOptional) continue;
      throw MLError::featureMissing(desc.name);
    }
    switch (value->type()) {
      case MLFeatureType::multiArray:
        inputs[binding.graphIndex] = bindArray(desc, graphInput, *value->multiArrayValue());
        break;
      case MLFeatureType::int64:
        // The int64 passes through a double, so magnitudes above 2^53 may round.
        inputs[binding.graphIndex] = bindScalar(desc, graphInput, static_cast<double>(*value->int64Value()));
        break;
      case MLFeatureType::double_:
        inputs[binding.graphIndex] = bindScalar(desc, graphInput, *value->doubleValue());
        break;
      default:
        throw MLError::featureMismatch(
            desc.name, std::string("a ") + featureTypeName(value->type()) + " value where a multi-array is expected");
    }
  }
  std::vector<std::pair<std::size_t, MLMultiArray>> stateWrites;
  for (const auto& s : contents.states) {
    const MLMultiArray buffer = state.multiArray(s.description.name);
    const auto& graphInput = graph.inputs[s.inputIndex];
    // A state buffer already in graph layout is wrapped, so the graph reads it in place. Otherwise
    // it is gathered into a new tensor of the graph's type.
    inputs[s.inputIndex] = buffer.isContiguous() && internal::fromDataType(buffer.dataType()) == graphInput.type
                               ? Tensor::wrap(graphInput.type, buffer.shape(), buffer.dataPointer(), keepAlive(buffer))
                               : bindArray(s.description, graphInput, buffer);
    // The same buffer is remembered with its graph output index, so that output is copied back
    // into it after the run.
    stateWrites.emplace_back(s.outputIndex, buffer);
  }

  std::vector<Tensor> results = internal::runGraph(graph, std::move(inputs), nullptr, impl_->pool.get(),
                                                   impl_->configuration.threadsPerPrediction);

  // Where each result goes: a caller's array (backing or state) or a new array.
  struct Destination {
    std::size_t result;
    std::string name;                   // empty for a state
    std::optional<MLMultiArray> array;  // none: a new array of dataType (made below)
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  };
  std::vector<Destination> writes;
  std::map<std::string, MLFeatureValue> outputs;
  for (const auto& binding : contents.outputs) {
    const auto& name = binding.description.name;
    const Tensor& t = results[binding.graphIndex];
    auto it = options.outputBackings.find(name);
    if (it != options.outputBackings.end()) {
      // Every backing must equal the actual result shape. For example, a [1, 10] backing for a [1,
      // 12] result fails.
      if (it->second.shape() != t.shape)
        throw MLError::invalidOutputBacking(
            name, "shape " + describeShape(it->second.shape()) + " where the output is " + describeShape(t.shape));
      writes.push_back({binding.graphIndex, name, it->second, it->second.dataType()});
    } else {
      // The new array takes the described element type, not the tensor's, and newOutput converts
      // when the two differ.
      writes.push_back({binding.graphIndex, name, std::nullopt, binding.description.multiArrayConstraint->dataType});
    }
  }
  for (const auto& [index, buffer] : stateWrites) {
    if (buffer.shape() != results[index].shape)
      throw MLError::predictionFailed("state output '" + graph.outputs[index].name + "' has shape " +
                                      describeShape(results[index].shape) + ", not the state's " +
                                      describeShape(buffer.shape()));
    // An empty name marks a state write, which updates the buffer but is left out of the returned
    // outputs.
    writes.push_back({index, {}, buffer, buffer.dataType()});
  }
  // A result that still lives in memory some caller array is about to receive (an
  // input passed through, or a backing that is also an input) is copied aside first,
  // so no write can change a value another write still reads.
  for (auto& r : results) {
    bool clash = false;
    for (const auto& w : writes) {
      if (!w.array) continue;
      // extent() times the element size is taken as the destination's byte span, starting at
      // dataPointer().
      const auto bytes = static_cast<std::size_t>(w.array->extent()) * w.array->elementSize();
      clash = clash || rangesOverlap(r.data, r.bytes(), w.array->dataPointer(), bytes);
    }
    if (clash) {
      // The copy is contiguous and keeps the same element type, so a plain memcpy reproduces it.
      Tensor copy = Tensor::allocate(r.type, r.shape);
      if (r.bytes()) std::memcpy(copy.data, r.data, r.bytes());
      r = std::move(copy);
    }
  }
  for (auto& w : writes) {
    Tensor& t = results[w.result];
    if (!w.array) {
      w.array = newOutput(t, w.dataType);
      outputs.emplace(w.name, MLFeatureValue(*w.array));
      continue;
    }
    // A converting copy from the result's contiguous layout into the caller array's element type
    // and strides.
    internal::copyStrided(t.data, t.type, MLMultiArray::contiguousStrides(t.shape), w.array->dataPointer(),
                          internal::fromDataType(w.array->dataType()), w.array->strides(), t.shape);
    if (!w.name.empty()) outputs.emplace(w.name, MLFeatureValue(*w.array));
  }
  return MLDictionaryFeatureProvider(std::move(outputs));
}

// Runs each item in turn on the calling thread through the stateless prediction. The first failure
// throws, and earlier results are discarded. This fails with invalidState for a stateful model.
MLArrayBatchProvider MLModel::predictions(const MLBatchProvider& inputs, const MLPredictionOptions& options) const {
  std::vector<std::shared_ptr<const MLFeatureProvider>> results;
  results.reserve(static_cast<std::size_t>(inputs.count()));
  for (std::int64_t i = 0; i < inputs.count(); ++i)
    results.push_back(std::make_shared<MLDictionaryFeatureProvider>(prediction(inputs.features(i), options)));
  return MLArrayBatchProvider(std::move(results));
}

// Allocates one buffer per state, with the shape and element type from its state description. The
// state records this model as owner, so only this model's prediction accepts it.
MLState MLModel::makeState() const {
  std::map<std::string, MLMultiArray> buffers;
  for (const auto& s : impl_->contents.states)
    buffers.emplace(s.description.name,
                    MLMultiArray(s.description.stateConstraint->bufferShape, s.description.stateConstraint->dataType));
  return MLState(this, std::move(buffers));
}

}  // namespace platform::ml
