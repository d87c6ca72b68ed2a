/*
 * Loads the local transformer's weight files from the "local_transformer" subdirectory of a folder
 * into a MagpieLocalTransformerWeights. Each array's shape is checked against the fixed sizes from
 * MagpieConstants and against the dModel, codebook count and code count from the model config.
 * load reads the files one by one, through readArray and then loadExact or loadFlexible, so the
 * first missing or misshapen file stops it with an error naming that file.
 */
#include "speech/tts/magpie/MagpieLocalTransformerLoader.h"

#include <string>
#include <vector>

#include "speech/foundation/AppLogger.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/NpyReader.h"

namespace VoxLattice {

namespace {
namespace fs = std::filesystem;
namespace Names = MagpieConstants::Files::LocalTransformer;
using Shape = std::vector<std::int64_t>;

const AppLogger& logger() {
  static const AppLogger instance("MagpieLocalTransformerLoader");
  return instance;
}

// Joins the dimensions with commas for error messages: {1024, 256, 1} becomes "[1024, 256, 1]".
std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// The existence check comes before NpyReader::read so that a missing file is reported by its name
// relative to the model folder, "local_transformer/<name>", and not as a read failure.
NpyReader::Array readArray(const fs::path& directory, const std::string& name) {
  const fs::path file = directory / name;
  if (!fs::exists(file))
    throw MagpieError::modelFileNotFound(std::string(MagpieConstants::Files::localTransformerDir) + "/" + name);
  return NpyReader::read(file);
}

std::vector<float> loadExact(const fs::path& directory, std::string_view name, const Shape& shape) {
  NpyReader::Array array = readArray(directory, std::string(name));
  array.assertShape(shape, std::string(name));
  return std::move(array.data);
}

// Accepts either of two shapes. A trailing dimension of 1 changes neither the element count nor
// the row-major order, so [1024, 256] and [1024, 256, 1] give the same flat list of 262144 floats.
std::vector<float> loadFlexible(const std::string& name, const fs::path& directory, const Shape& primary,
                                const Shape& alternate) {
  NpyReader::Array array = readArray(directory, name);
  if (array.shape != primary && array.shape != alternate) {
    throw MagpieError::invalidNpyFile(name, "expected shape " + shapeText(primary) + " or " + shapeText(alternate) +
                                                ", got " + shapeText(array.shape));
  }
  return std::move(array.data);
}
}  // namespace

MagpieLocalTransformerWeights MagpieLocalTransformerLoader::load(const fs::path& folder,
                                                                 const MagpieModelConfig& config) {
  const fs::path directory = folder / MagpieConstants::Files::localTransformerDir;
  // Checking the directory first gives one error naming "local_transformer" when the whole
  // subdirectory is absent, instead of an error for its first file.
  if (!fs::is_directory(directory)) {
    throw MagpieError::modelFileNotFound(std::string(MagpieConstants::Files::localTransformerDir));
  }
  const std::int64_t d = MagpieConstants::localTransformerDim;
  const std::int64_t ffn = MagpieConstants::localTransformerFfnDim;
  MagpieLocalTransformerWeights w;
  // Besides the output layers, this is the only shape taken from the config, so weights written
  // for another dModel fail here, on the first file read.
  w.inProjWeight = loadExact(directory, Names::inProjWeight, {d, config.dModel});
  w.inProjBias = loadExact(directory, Names::inProjBias, {d});
  w.posEmbedding = loadExact(directory, Names::posEmb, {MagpieConstants::localTransformerMaxPositions, d});
  w.norm1Weight = loadExact(directory, Names::norm1Weight, {d});
  w.norm2Weight = loadExact(directory, Names::norm2Weight, {d});
  w.saQkvWeight = loadExact(directory, Names::saQkvWeight, {3 * d, d});
  w.saOWeight = loadExact(directory, Names::saOWeight, {d, d});
  w.ffnConv1Weight = loadFlexible(std::string(Names::ffnConv1Weight), directory, {ffn, d}, {ffn, d, 1});
  w.ffnConv2Weight = loadFlexible(std::string(Names::ffnConv2Weight), directory, {d, ffn}, {d, ffn, 1});
  // Reads the out_proj files for codebooks 0 to numCodebooks - 1 only; files for higher indices
  // are neither read nor required.
  for (std::int64_t k = 0; k < config.numCodebooks; ++k) {
    w.outProjWeights.push_back(
        loadExact(directory, Names::outProjWeight(static_cast<int>(k)), {config.numCodesPerCodebook, d}));
    w.outProjBiases.push_back(
        loadExact(directory, Names::outProjBias(static_cast<int>(k)), {config.numCodesPerCodebook}));
  }
  logger().info("Loaded local transformer weights: localDim=" + std::to_string(d) + ", ffnDim=" + std::to_string(ffn) +
                ", maxPositions=" + std::to_string(MagpieConstants::localTransformerMaxPositions) +
                ", codebooks=" + std::to_string(config.numCodebooks));
  // localDim, ffnDim and maxPositions keep their MagpieConstants defaults, which are the sizes
  // just checked against the files.
  w.dModel = static_cast<int>(config.dModel);
  w.numCodebooks = static_cast<int>(config.numCodebooks);
  w.numCodesPerCodebook = static_cast<int>(config.numCodesPerCodebook);
  return w;
}

}  // namespace VoxLattice
