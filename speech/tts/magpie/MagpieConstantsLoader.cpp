/*
 * Builds a MagpieConstantsBundle from a folder: the model configuration, the per-speaker embedding
 * arrays, the per-codebook audio embedding arrays and the text end id. load runs these steps in a
 * fixed order. The configuration is read and validated first, because its sizes fix the shape
 * every .npy array must have. The speaker files come next, then the codebook files, then the
 * tokenizer metadata. A missing or misshapen array stops the load with a MagpieError, while any
 * failure in the text end id lookup yields 0.
 */
#include "speech/tts/magpie/MagpieConstantsLoader.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "speech/foundation/AppLogger.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/NpyReader.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;

// A function-local static, so the logger is built on first use.
const AppLogger& logger() {
  static const AppLogger instance("MagpieConstantsLoader");
  return instance;
}

// Reads the whole file as bytes into a string; a file that cannot be opened throws
// std::runtime_error naming the path.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only existence decides the fallback: a missing file yields a default-constructed config, while a
// file that exists but cannot be read is reported as invalidConstants with the reader's message.
MagpieModelConfig loadConfig(const fs::path& folder) {
  const fs::path file = folder / MagpieConstants::Files::constantsJson;
  std::error_code ignored;
  // The error_code overload keeps fs::exists from throwing; an error while checking counts as not
  // existing.
  if (!fs::exists(file, ignored)) {
    logger().warning("constants.json missing; falling back to built-in defaults");
    return {};
  }
  std::string text;
  try {
    text = readText(file);
  } catch (const std::exception& error) {
    throw MagpieError::invalidConstants(std::string("constants.json: ") + error.what());
  }
  return MagpieModelConfig::fromJson(text);
}

// The shape is checked before the data is moved out, so a file with the right element count but a
// different shape is still refused.
std::vector<float> loadArray(const fs::path& folder, const std::string& name, std::vector<std::int64_t> shape) {
  const fs::path file = folder / name;
  std::error_code ignored;
  if (!fs::exists(file, ignored)) throw MagpieError::modelFileNotFound(name);
  NpyReader::Array array = NpyReader::read(file);
  array.assertShape(shape, name);
  return std::move(array.data);
}

// Nonnegative JSON integers are held as unsigned and negative ones as signed, so each branch
// checks its own range; e.g. 4294967296 is above 2147483647 and gives nullopt, while -3 passes.
// Strings and fractional numbers also give nullopt.
std::optional<std::int32_t> integerMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  const auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

// Every exception, from a missing file to a parse error, is swallowed, so the result is 0 rather
// than a failure.
std::int32_t MagpieConstantsLoader::loadTextEosId(const fs::path& folder) {
  try {
    const nlohmann::json object =
        nlohmann::json::parse(readText(folder / MagpieConstants::Files::tokenizerMetadataJson));
    if (!object.is_object()) return 0;
    // eos_token_id wins when both keys hold valid integers; an unusable eos_token_id lets
    // text_eos_id decide.
    if (const auto id = integerMember(object, "eos_token_id")) return *id;
    if (const auto id = integerMember(object, "text_eos_id")) return *id;
  } catch (const std::exception&) {
  }
  return 0;
}

MagpieConstantsBundle MagpieConstantsLoader::load(const fs::path& folder) {
  MagpieConstantsBundle bundle;
  bundle.config = loadConfig(folder);
  // Validated before any array is read, so bad sizes fail as invalidConstants instead of as shape
  // mismatches.
  bundle.config.validate();
  const MagpieModelConfig& config = bundle.config;
  // The speaker count is a fixed constant rather than part of the config; files beyond it are
  // never opened.
  for (int i = 0; i < MagpieConstants::numSpeakers; ++i) {
    bundle.speakerEmbeddings.push_back(
        loadArray(folder, MagpieConstants::Files::speakerEmbedding(i), {config.speakerContextLength, config.dModel}));
  }
  // e.g. numCodebooks 2 reads only audio_embedding_0 and audio_embedding_1.
  for (int k = 0; k < config.numCodebooks; ++k) {
    bundle.audioEmbeddings.push_back(
        loadArray(folder, MagpieConstants::Files::audioEmbedding(k), {config.numCodesPerCodebook, config.dModel}));
  }
  bundle.textEosId = loadTextEosId(folder);
  logger().info("Loaded Magpie constants: " + std::to_string(bundle.speakerEmbeddings.size()) + " speakers \u00D7 " +
                std::to_string(config.speakerContextLength) + "\u00D7" + std::to_string(config.dModel) + ", " +
                std::to_string(bundle.audioEmbeddings.size()) + " codebooks \u00D7 " +
                std::to_string(config.numCodesPerCodebook) + "\u00D7" + std::to_string(config.dModel) +
                ", textEosId=" + std::to_string(bundle.textEosId));
  return bundle;
}

}  // namespace VoxLattice
