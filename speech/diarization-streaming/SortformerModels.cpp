/*
 * Loads the Sortformer main model from a local path or through the model cache and checks that
 * each of its six inputs takes the configuration's shape. A local path is compiled into a
 * temporary folder unless it is already a compiled folder. The constructor allocates the six input
 * arrays once through the ANEMemoryOptimizer. runMainModel refills all of them in place on every
 * call, wraps them in a feature provider and runs one prediction. It reads each output by a
 * preferred name with a fallback and widens it to a float vector. Both loaders time their work and
 * pass that time on as the compilation duration.
 */
#include "speech/diarization-streaming/SortformerModels.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArrayDataType.h"
#include "speech/foundation/MLModelConfigurationUtils.h"
#include "speech/foundation/ModelNames.h"
#include "speech/foundation/Repo.h"
#include "speech/foundation/SortformerError.h"

namespace VoxLattice {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Formats a duration with two decimals for the log; 1.234 becomes "1.23".
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Renders a shape as "[1, 40, 512]" for error messages.
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// The model must take the input under this name with this shape.
void checkInput(const MLModel& model, const std::string& name, const std::vector<std::int64_t>& shape) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName();
  const auto it = inputs.find(name);
  if (it == inputs.end()) throw SortformerError::modelLoadFailed("the model has no input \"" + name + "\"");
  // An input without a multi-array constraint is accepted with no shape check. With a constraint,
  // a shape it does not allow fails the load, and the message names both shapes.
  if (it->second.multiArrayConstraint && !it->second.multiArrayConstraint->allows(shape))
    throw SortformerError::modelLoadFailed("the model's input \"" + name +
                                           "\" does not take the configuration's shape " + shapeText(shape) +
                                           " (expects " + shapeText(it->second.multiArrayConstraint->shape) + ")");
}

// Empty when the output is absent, is not a multi-array, or has another data type, so callers can
// fall back to another name or type.
std::optional<MLMultiArray> outputArray(const MLDictionaryFeatureProvider& outputs, const std::string& name,
                                        MLMultiArrayDataType type) {
  const auto value = outputs.featureValue(name);
  if (!value) return std::nullopt;
  auto array = value->multiArrayValue();
  if (!array || array->dataType() != type) return std::nullopt;
  return array;
}

// The array's elements in scalar order, widened to float.
std::vector<float> floats(const MLMultiArray& source) {
  // A non-contiguous output is copied first, so the raw pointer below walks its elements in scalar
  // order.
  const MLMultiArray array = source.isContiguous() ? source : source.contiguousCopy();
  const auto count = static_cast<std::size_t>(array.count());
  std::vector<float> out(count);
  // Callers in this file pass only float32 or float16 arrays, so the other branch reads float32.
  if (array.dataType() == MLMultiArrayDataType::float16) {
    platform::ml::convertFloat16ToFloat(std::span<const std::uint16_t>(array.data<std::uint16_t>(), count), out);
  } else {
    const float* data = array.data<float>();
    out.assign(data, data + count);
  }
  return out;
}

void fill(const ANEMemoryOptimizer& optimizer, const MLMultiArray& destination, std::span<const float> values,
          const char* name) {
  // A longer input throws instead of being cut. The check compares element counts, not rows.
  if (static_cast<std::int64_t>(values.size()) > destination.count())
    throw SortformerError::invalidState(std::string(name) + " holds " + std::to_string(values.size()) +
                                        " values, more than the model input's " + std::to_string(destination.count()));
  optimizer.optimizedCopy(values, destination, 0, true);
}

void storeLength(const MLMultiArray& destination, std::int64_t length, const char* name) {
  // Lengths go into int32 arrays, so negative values and values above 2147483647 are refused
  // before the cast.
  if (length < 0 || length > std::numeric_limits<std::int32_t>::max())
    throw SortformerError::invalidState(std::string(name) + " " + std::to_string(length) +
                                        " does not fit a 32-bit length");
  destination.data<std::int32_t>()[0] = static_cast<std::int32_t>(length);
}

// Runs validate() inside the initializer list, so an invalid configuration throws before any array
// is allocated from its shapes.
const SortformerConfig& validated(const SortformerConfig& config) {
  config.validate();
  return config;
}

std::vector<std::int64_t> lengthShape() { return {1}; }
std::vector<std::int64_t> chunkShape(const SortformerConfig& c) { return {1, c.chunkMelFrames(), c.melFeatures}; }
std::vector<std::int64_t> fifoShape(const SortformerConfig& c) { return {1, c.fifoLen, c.preEncoderDims}; }
std::vector<std::int64_t> cacheShape(const SortformerConfig& c) { return {1, c.spkcacheLen, c.preEncoderDims}; }

}  // namespace

// Member order matters here: config_ is initialised first, and every array below takes its shape
// from it.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<const MLModel> main,
                                   double compilationDuration)
    : config_(validated(config)),
      mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      chunkArray_(memoryOptimizer_->createAlignedArray(chunkShape(config_), MLMultiArrayDataType::float32)),
      chunkLengthArray_(memoryOptimizer_->createAlignedArray(lengthShape(), MLMultiArrayDataType::int32)),
      fifoArray_(memoryOptimizer_->createAlignedArray(fifoShape(config_), MLMultiArrayDataType::float32)),
      fifoLengthArray_(memoryOptimizer_->createAlignedArray(lengthShape(), MLMultiArrayDataType::int32)),
      spkcacheArray_(memoryOptimizer_->createAlignedArray(cacheShape(config_), MLMultiArrayDataType::float32)),
      spkcacheLengthArray_(memoryOptimizer_->createAlignedArray(lengthShape(), MLMultiArrayDataType::int32)) {
  // The arrays are already allocated when this runs. A null model still throws before any input is
  // checked.
  if (!mainModel_) throw SortformerError::modelLoadFailed("no model given");
  // Each of the six inputs is checked by name and shape, and the first mismatch ends the load.
  checkInput(*mainModel_, "chunk", chunkShape(config_));
  checkInput(*mainModel_, "chunk_lengths", lengthShape());
  checkInput(*mainModel_, "fifo", fifoShape(config_));
  checkInput(*mainModel_, "fifo_lengths", lengthShape());
  checkInput(*mainModel_, "spkcache", cacheShape(config_));
  checkInput(*mainModel_, "spkcache_lengths", lengthShape());
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        std::optional<MLModelConfiguration> configuration) {
  const AppLogger logger("SortformerModels");
  logger.info("Loading Sortformer models from local paths (combined pipeline mode)");
  const auto start = std::chrono::steady_clock::now();
  logger.info("Compiling main model...");
  // Without a caller's configuration the model runs on all compute units.
  MLModelConfiguration modelConfiguration = configuration.value_or(MLModelConfiguration{MLComputeUnits::all, false});

  std::shared_ptr<const MLModel> model;
  std::error_code ec;
  // Only an existing .mlmodelc directory is loaded as it is. A missing one falls through to
  // compiling, whose error then propagates. The error code keeps is_directory from throwing.
  if (mainModelPath.extension() == ".mlmodelc" && fs::is_directory(mainModelPath, ec)) {
    model = MLModel::load(mainModelPath, modelConfiguration);
  } else {
    // Compiled into a private temporary folder, removed once the model is in memory.
    std::string pattern = (fs::temp_directory_path() / "sortformer-compile-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so after it succeeds `pattern` holds the created
    // folder's name.
    if (!mkdtemp(pattern.data()))
      throw SortformerError::modelLoadFailed("cannot create a temporary folder for compiling " +
                                             mainModelPath.string());
    const fs::path scratch = pattern;
    try {
      model = MLModel::load(MLModel::compileModel(mainModelPath, scratch), modelConfiguration);
    } catch (...) {
      // Any failure removes the scratch folder and rethrows the original error unchanged. Errors
      // from the removal land in ec and are ignored.
      fs::remove_all(scratch, ec);
      throw;
    }
    fs::remove_all(scratch, ec);
  }
  logger.info("Loaded main Sortformer model");
  // Measured from before compiling, so the duration covers both compilation and loading.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger.info("Models loaded in " + seconds(elapsed) + "s");
  return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       std::optional<fs::path> cacheDirectory,
                                                       MLComputeUnits computeUnits,
                                                       const DownloadUtils::ProgressHandler& progressHandler) {
  const AppLogger logger("SortformerModels");
  logger.info("Loading Sortformer models from HuggingFace...");
  const auto start = std::chrono::steady_clock::now();
  const fs::path directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  // Checked before the cache directory is touched or anything is downloaded.
  if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  const std::string fileName = ModelNames::Sortformer::fileName(*config.modelVariant);
  logger.info("Downloading Sortformer models from HuggingFace from bundle: " + fileName + "...");
  const auto models =
      DownloadUtils::loadModels(Repo::sortformer, {fileName}, directory, computeUnits, fileName, progressHandler);
  const auto it = models.find(fileName);
  // A missing entry and a null model both count as failure.
  if (it == models.end() || !it->second)
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger.info("Sortformer models loaded from HuggingFace in " + seconds(elapsed) + "s");
  return SortformerModels(config, it->second, elapsed);
}

MLModelConfiguration SortformerModels::defaultConfiguration() {
  MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  // Only the presence of CI is tested, so any value, even an empty one, selects CPU and Neural
  // Engine.
  configuration.computeUnits = std::getenv("CI") != nullptr ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
  return configuration;
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo, std::int64_t fifoLength,
                                                                 const SortformerConfig& /*config*/) const {
  // All six arrays are members shared across calls, so each step overwrites every one of them
  // before predicting. A skipped input would keep the previous step's values.
  fill(*memoryOptimizer_, chunkArray_, chunk, "chunk");
  fill(*memoryOptimizer_, fifoArray_, fifo, "fifo");
  fill(*memoryOptimizer_, spkcacheArray_, spkcache, "spkcache");
  storeLength(chunkLengthArray_, chunkLength, "chunk length");
  storeLength(fifoLengthArray_, fifoLength, "fifo length");
  storeLength(spkcacheLengthArray_, spkcacheLength, "spkcache length");

  // The feature provider wraps the member arrays themselves under the model's six input names.
  const MLDictionaryFeatureProvider inputs(std::map<std::string, MLFeatureValue>{
      {"chunk", MLFeatureValue(chunkArray_)},
      {"chunk_lengths", MLFeatureValue(chunkLengthArray_)},
      {"fifo", MLFeatureValue(fifoArray_)},
      {"fifo_lengths", MLFeatureValue(fifoLengthArray_)},
      {"spkcache", MLFeatureValue(spkcacheArray_)},
      {"spkcache_lengths", MLFeatureValue(spkcacheLengthArray_)},
  });
  const MLDictionaryFeatureProvider outputs = mainModel_->prediction(inputs);

  MainModelOutput result;
  auto preds = outputArray(outputs, "speaker_preds_out", MLMultiArrayDataType::float32);
  // The "_out" name is tried first. The plain name is used only when that one is missing or not
  // float32.
  if (!preds) preds = outputArray(outputs, "speaker_preds", MLMultiArrayDataType::float32);
  if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");

  auto lengths = outputArray(outputs, "chunk_pre_encoder_lengths_out", MLMultiArrayDataType::int32);
  // A lengths array with no elements counts as missing, because its first value is read below.
  if (!lengths || lengths->count() < 1)
    lengths = outputArray(outputs, "chunk_pre_encoder_lengths", MLMultiArrayDataType::int32);
  if (!lengths || lengths->count() < 1)
    throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");

  // float16 embeddings are widened value by value.
  auto embeddings = outputArray(outputs, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float32);
  if (!embeddings) embeddings = outputArray(outputs, "chunk_pre_encoder_embs", MLMultiArrayDataType::float32);
  // The order is float32 "_out", then float32 plain, then float16 "_out". A float16 array under
  // the plain name is not accepted.
  if (!embeddings) embeddings = outputArray(outputs, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float16);
  if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");

  result.predictions = floats(*preds);
  result.chunkEmbeddings = floats(*embeddings);
  // Only the first value of the lengths output is used.
  result.chunkLength = static_cast<std::int64_t>(lengths->value(0));
  return result;
}

}  // namespace VoxLattice
