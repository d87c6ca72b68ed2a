/*
 * Reads the constants_bin files of a language pack into values and keeps nothing between calls.
 * load checks each file's presence before reading it and its float count after, so a missing or
 * misshapen file surfaces as a LoadError naming that file. loadVoice reduces the name, parses a
 * safetensors file, and turns its per-layer cache and offset tensors into a snapshot. All numbers
 * are decoded from little-endian bytes whatever the host order.
 */
#include "speech/tts/pockettts/PocketTtsConstantsLoader.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "speech/tts/pockettts/PocketTtsConstants.h"
#include "speech/tts/pockettts/internal/Safetensors.h"
#include "speech/tts/pockettts/internal/UnicodeText.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;

// An open or read failure throws filesystem_error with the path. Callers turn a missing file into
// fileNotFound earlier through their exists checks.
std::string readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::io_error));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
  return bytes;
}

// Assembles the four bytes as a little-endian 32-bit pattern, byte 3 the highest, and reinterprets
// it as a float.
float floatAt(const char* bytes) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<std::uint8_t>(bytes[i]);
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Integer division drops a trailing partial value, so 129 bytes give 32 floats.
std::vector<float> floatsOf(std::string_view bytes) {
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = floatAt(bytes.data() + 4 * i);
  return values;
}

std::vector<float> readFloats(const fs::path& path) { return floatsOf(readWholeFile(path)); }

std::string listText(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// The header parse throws for a bad header. Only tensors named
// transformer.layers.<n>.self_attn/cache or /offset are kept, and the maps sort them by layer.
PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const fs::path& file, const std::string& voiceName) {
  const std::string bytes = readWholeFile(file);
  const auto tensors = internal::parseSafetensors(bytes, voiceName);
  const std::string prefix = voiceName + ".safetensors: ";

  constexpr std::string_view kLayerPrefix = "transformer.layers.";
  std::map<std::int64_t, const internal::SafetensorsTensor*> caches;
  std::map<std::int64_t, const internal::SafetensorsTensor*> offsets;
  for (const auto& [name, tensor] : tensors) {
    if (!name.starts_with(kLayerPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kLayerPrefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    // Names whose layer part is not a signed decimal, such as "x", are skipped rather than
    // rejected.
    const auto layer = internal::parseSignedDecimal(rest.substr(0, dot));
    if (!layer) continue;
    // role keeps its leading dot, so it must equal ".self_attn/cache" or ".self_attn/offset"
    // exactly; any other suffix is ignored.
    const std::string_view role = rest.substr(dot);
    if (role == ".self_attn/cache") {
      caches[*layer] = &tensor;
    } else if (role == ".self_attn/offset") {
      offsets[*layer] = &tensor;
    }
  }
  if (caches.empty()) throw LoadError::invalidSize(prefix + "no transformer.layers.*.self_attn/cache entries", 1, 0);
  std::vector<std::int64_t> cacheLayers, offsetLayers;
  for (const auto& entry : caches) cacheLayers.push_back(entry.first);
  for (const auto& entry : offsets) offsetLayers.push_back(entry.first);
  // Both lists come sorted out of the maps, so equal lists mean every cache layer has an offset
  // and every offset has a cache. This is also what lets offsets.at(layer) below succeed.
  if (cacheLayers != offsetLayers) {
    throw LoadError::malformed(prefix + "cache/offset layer indices differ (caches: " + listText(cacheLayers) +
                               ", offsets: " + listText(offsetLayers) + ")");
  }
  // The sorted layers must read 0, 1, 2 and so on. For layers 0, 1 and 3 the first mismatch is at
  // index 2, reported as expected 2, actual 3; a negative layer fails here too.
  for (std::size_t i = 0; i < cacheLayers.size(); ++i) {
    if (cacheLayers[i] != static_cast<std::int64_t>(i)) {
      throw LoadError::invalidSize(prefix + "layer indices not contiguous (gap at " + std::to_string(i) + ")",
                                   static_cast<std::int64_t>(i), cacheLayers[i]);
    }
  }
  // Layer 0 sets the shape every layer must share: rank 5 with sizes 2, 1, seq, 16, 64. Only the
  // third size may vary, and it becomes cacheSeqLen.
  const std::vector<std::int64_t>& shape0 = caches.at(0)->shape;
  if (shape0.size() != 5 || shape0[0] != 2 || shape0[1] != 1 || shape0[3] != 16 || shape0[4] != 64) {
    throw LoadError::malformed(prefix + "unexpected cache shape " + listText(shape0));
  }
  PocketTtsVoiceCacheSnapshot snapshot;
  snapshot.cacheSeqLen = shape0[2];
  for (const auto& [layer, cache] : caches) {
    const std::string layerText = std::to_string(layer);
    if (cache->shape != shape0) {
      throw LoadError::malformed(prefix + "cache shape mismatch at layer " + layerText + " (" + listText(cache->shape) +
                                 " vs " + listText(shape0) + ")");
    }
    if (cache->dtype != "F32") {
      throw LoadError::malformed(prefix + "layer " + layerText + " cache dtype " + cache->dtype + " (want F32)");
    }
    // The offset must be a single I64 value. Its byte count is checked separately because the
    // declared shape does not guarantee the data span.
    const internal::SafetensorsTensor& offset = *offsets.at(layer);
    if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1}) {
      throw LoadError::malformed(prefix + "layer " + layerText + " offset shape/dtype unexpected (" +
                                 listText(offset.shape) + ", " + offset.dtype + ")");
    }
    if (offset.byteCount < 8) {
      throw LoadError::invalidSize(prefix + "layer " + layerText + " offset holds too few bytes", 8, offset.byteCount);
    }
    PocketTtsVoiceCacheSnapshot::LayerCache entry;
    // byteOffset and byteCount index the whole file, header included, so the slice is taken from
    // bytes directly.
    entry.cache = floatsOf(std::string_view(bytes).substr(static_cast<std::size_t>(cache->byteOffset),
                                                          static_cast<std::size_t>(cache->byteCount)));
    std::uint64_t bits = 0;
    // Reads eight little-endian bytes into a signed 64-bit value, so negative offsets such as -2
    // survive.
    for (int i = 7; i >= 0; --i) {
      bits = (bits << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(offset.byteOffset + i)]);
    }
    entry.offset = static_cast<std::int64_t>(bits);
    snapshot.layers.push_back(std::move(entry));
  }
  return snapshot;
}

}  // namespace

// Except for invalidSize, the message is the text unchanged. The copy is taken before text is
// moved into the error.
LoadError LoadError::fileNotFound(std::string text) {
  const std::string message = text;
  return {Kind::fileNotFound, std::move(text), message};
}

LoadError LoadError::invalidSize(std::string text, std::int64_t expected, std::int64_t actual) {
  const std::string message =
      text + " (expected " + std::to_string(expected) + ", actual " + std::to_string(actual) + ")";
  return {Kind::invalidSize, std::move(text), message, expected, actual};
}

LoadError LoadError::malformed(std::string text) {
  const std::string message = text;
  return {Kind::malformed, std::move(text), message};
}

LoadError LoadError::tokenizerLoadFailed(std::string text) {
  const std::string message = text;
  return {Kind::tokenizerLoadFailed, std::move(text), message};
}

const AppLogger& PocketTtsConstantsLoader::logger() {
  static const AppLogger instance("PocketTtsConstantsLoader");
  return instance;
}

// Files are checked in a fixed order: bos_emb, text_embed_table, tokenizer.model, then
// bos_before_voice. The first failure throws, so later files are never examined.
PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& languageRoot) {
  const fs::path folder = languageRoot / "constants_bin";
  const fs::path bosPath = folder / "bos_emb.bin";
  if (!fs::exists(bosPath)) throw LoadError::fileNotFound("bos_emb");
  std::vector<float> bos = readFloats(bosPath);
  if (bos.size() != static_cast<std::size_t>(PocketTtsConstants::latentDim)) {
    throw LoadError::invalidSize("bos_emb", PocketTtsConstants::latentDim, static_cast<std::int64_t>(bos.size()));
  }
  const fs::path tablePath = folder / "text_embed_table.bin";
  if (!fs::exists(tablePath)) throw LoadError::fileNotFound("text_embed_table");
  std::vector<float> table = readFloats(tablePath);
  // The table must hold at least one whole row of 1024 floats. A 3-byte file decodes to 0 floats
  // and fails with actual 0.
  if (table.empty() || table.size() % PocketTtsConstants::embeddingDim != 0) {
    throw LoadError::invalidSize("text_embed_table", PocketTtsConstants::embeddingDim,
                                 static_cast<std::int64_t>(table.size()));
  }
  const fs::path tokenizerPath = folder / "tokenizer.model";
  if (!fs::exists(tokenizerPath)) throw LoadError::fileNotFound("tokenizer.model");
  const std::string model = readWholeFile(tokenizerPath);
  // Only the tokenizer's parse error is translated into tokenizerLoadFailed carrying the parser's
  // message. The optional lets the tokenizer built inside the try outlive it.
  std::optional<SentencePieceTokenizer> tokenizer;
  try {
    tokenizer.emplace(model);
  } catch (const SentencePieceProto::ParseError& error) {
    throw LoadError::tokenizerLoadFailed(error.what());
  }
  std::optional<std::vector<float>> bosBeforeVoice = loadBosBeforeVoiceIfPresent(folder);
  logger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
  return PocketTtsConstantsBundle{std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

std::optional<std::vector<float>> PocketTtsConstantsLoader::loadBosBeforeVoiceIfPresent(const fs::path& constantsBin) {
  const fs::path path = constantsBin / "bos_before_voice.bin";
  if (!fs::exists(path)) {
    logger().debug(
        "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
        "language pack is updated");
    return std::nullopt;
  }
  std::vector<float> values = readFloats(path);
  // A present file of any length other than 1024 floats throws invalidSize; only absence is
  // tolerated.
  if (values.size() != static_cast<std::size_t>(PocketTtsConstants::embeddingDim)) {
    throw LoadError::invalidSize("bos_before_voice", PocketTtsConstants::embeddingDim,
                                 static_cast<std::int64_t>(values.size()));
  }
  return values;
}

// Decodes UTF-8 one code point at a time with ICU, copying kept code points as their original
// bytes. Malformed sequences decode to a negative value and are dropped, with i already past them.
std::string PocketTtsConstantsLoader::sanitizeVoiceName(std::string_view voiceName) {
  std::string kept;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(voiceName.data());
  const auto length = static_cast<std::int32_t>(voiceName.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;
    const auto scalar = static_cast<char32_t>(c);
    const bool keep = c == '_' || internal::isAlphabetic(scalar) || internal::isNumeric(scalar);
    if (keep) kept.append(voiceName.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return kept;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(std::string_view voiceName, const fs::path& languageRoot) {
  const std::string name = sanitizeVoiceName(voiceName);
  // An empty result, from an empty name or one like "../.!", is reported with the name as given.
  if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(voiceName));
  const fs::path file = languageRoot / "constants_bin" / (name + ".safetensors");
  if (!fs::exists(file)) throw LoadError::fileNotFound(name + ".safetensors");
  PocketTtsVoiceCacheSnapshot snapshot = loadVoiceSnapshot(file, name);
  logger().info("Loaded PocketTTS voice '" + std::string(voiceName) + "' from safetensors (" +
                std::to_string(snapshot.layers.size()) + " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
  // Shipped voices carry only the cache snapshot, so the audio prompt stays empty and its length
  // is 0.
  return PocketTtsVoiceData{{}, 0, std::move(snapshot)};
}

}  // namespace VoxLattice
