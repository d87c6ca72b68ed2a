/*
 * Loads the G2P vocabulary and both models lazily under the mutex. phonemize then maps each
 * character of a word to an id, runs the encoder once, and runs the decoder greedily one token per
 * step, re-feeding the whole sequence each time. It maps the chosen ids back to phoneme strings.
 * loadIfNeeded fills the maps before the models, so a model failure leaves the maps set and the
 * models empty, and the next call repeats the whole load. int32Of and decimalKey screen the
 * vocabulary's numbers and keys.
 */
#include "speech/tts/frontend/G2PModel.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/ml/MLError.h"
#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/frontend/internal/GreedyStep.h"

namespace VoxLattice {
namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr const char* kVocabFile = "g2p_vocab.json";
constexpr const char* kEncoderFile = "G2PEncoder.mlmodelc";
constexpr const char* kDecoderFile = "G2PDecoder.mlmodelc";
// Written above the diagonal of the causal mask built in decode.
constexpr float kMaskedScore = -10000.0f;

std::optional<std::int32_t> int32Of(const nlohmann::json& value) {
  // Unsigned JSON values are checked before signed ones: 2147483647 fits and 2147483648 gives
  // nullopt. Floats, strings and booleans also give nullopt.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(v);
    }
  }
  return std::nullopt;
}

// An optional sign, then decimal digits only; absent otherwise or on overflow.
std::optional<std::int64_t> decimalKey(const std::string& key) {
  std::size_t i = 0;
  bool negative = false;
  // A sign is consumed when present; a lone "+" or "-", like the empty string, fails the next
  // check.
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
  if (i == key.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
    const int digit = key[i] - '0';
    // Rejects a digit before it can overflow: value*10+digit stays within the maximum exactly when
    // value <= (max-digit)/10. "9223372036854775808" fails at its last digit, so INT64_MIN itself
    // is never produced.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(const std::string& detail) {
  return {Kind::vocabLoadFailed, std::string("Failed to load G2P ") + kVocabFile + ": " + detail, detail};
}
G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(const std::string& detail) {
  return {Kind::modelLoadFailed, "Failed to load G2P CoreML model: " + detail, detail};
}
G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
  return {Kind::encoderPredictionFailed, "G2P encoder prediction failed.", {}};
}
G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
  return {Kind::decoderPredictionFailed, "G2P decoder prediction failed.", {}};
}

G2PModel& G2PModel::shared() {
  static G2PModel instance;
  return instance;
}

G2PModel::G2PModel() : logger_("com.voxlattice.tts", "G2PModel") {}

G2PModel::G2PModel(fs::path modelFolder) : folder_(std::move(modelFolder)), logger_("com.voxlattice.tts", "G2PModel") {}

fs::path G2PModel::modelFolder() const { return internal::g2pModelFolder(folder_); }

void G2PModel::ensureModelsAvailable() {
  const std::lock_guard lock(mutex_);
  loadIfNeeded();
}

void G2PModel::loadIfNeeded() {
  // All three present means an earlier load succeeded completely.
  if (graphemeToId_ && encoder_ && decoder_) return;
  const fs::path folder = modelFolder();

  const fs::path vocabPath = folder / kVocabFile;
  // A missing file gives vocabLoadFailed, while a file that exists but cannot be opened gives
  // filesystem_error instead.
  if (!fs::exists(vocabPath))
    throw G2PModelError::vocabLoadFailed(std::string(kVocabFile) + " not found at " + vocabPath.string());
  std::ifstream in(vocabPath, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot read the file", vocabPath, std::make_error_code(std::errc::io_error));
  }
  // Malformed JSON throws the parser's own exception, which is not wrapped in G2PModelError.
  const nlohmann::json vocab = nlohmann::json::parse(in);
  const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
  if (!vocab.is_object()) throw invalid();
  const auto graphemes = vocab.find("grapheme_to_id");
  const auto phonemes = vocab.find("id_to_phoneme");
  if (graphemes == vocab.end() || !graphemes->is_object() || phonemes == vocab.end() || !phonemes->is_object()) {
    throw invalid();
  }
  std::map<std::string, std::int32_t> graphemeToId;
  for (const auto& [key, value] : graphemes->items()) {
    const auto id = int32Of(value);
    // Any grapheme id that is not an int32 fails the whole load, even for a key that would be
    // skipped as longer than one character.
    if (!id) throw invalid();
    // Only keys of exactly one character.
    if (TtsText::graphemeClusters(key).size() == 1) graphemeToId[key] = *id;
  }
  std::map<std::int64_t, std::string> idToPhoneme;
  for (const auto& [key, value] : phonemes->items()) {
    if (!value.is_string()) throw invalid();
    // Keys that are not decimal are skipped silently, but a non-string value fails the load. "07"
    // and "7" both map to 7, and the one iterated last wins.
    if (const auto id = decimalKey(key)) idToPhoneme[*id] = value.get<std::string>();
  }
  // Stored before the special ids and model files are read, so these survive a later model failure
  // and are rebuilt on retry.
  graphemeToId_ = std::move(graphemeToId);
  idToPhoneme_ = std::move(idToPhoneme);
  // An absent or out-of-range special id keeps the current value, which is the default 1, 2 or 3
  // or what an earlier load set.
  const auto special = [&](const char* name, std::int32_t& into) {
    if (const auto it = vocab.find(name); it != vocab.end()) {
      if (const auto id = int32Of(*it)) into = *id;
    }
  };
  special("bos_token_id", bosTokenId_);
  special("eos_token_id", eosTokenId_);
  special("unk_token_id", unkTokenId_);
  logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId_->size()) + " graphemes, " +
               std::to_string(idToPhoneme_->size()) + " phonemes)");

  if (const auto missing = internal::missingModelFile(folder, {kEncoderFile, kDecoderFile}))
    throw G2PModelError::modelLoadFailed(*missing);
  // If the decoder fails to load, encoder_ stays set but decoder_ does not, so the check at the
  // top still reloads everything.
  encoder_ = internal::loadCpuOnlyModel(folder / kEncoderFile);
  decoder_ = internal::loadCpuOnlyModel(folder / kDecoderFile);
  logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
  const std::lock_guard lock(mutex_);
  try {
    // Loading under the same lock means concurrent first calls wait and the load runs once while
    // it succeeds.
    loadIfNeeded();
  } catch (const std::exception&) {
    // Outside CI the load error propagates as is; under CI any std::exception from the load
    // becomes an absent result.
    if (!internal::runningUnderCI()) throw;
    logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
    return std::nullopt;
  }
  if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

  // With the default ids and "ab", where a maps to 5 and b is unknown, the input is [1, 5, 3, 2].
  std::vector<std::int32_t> inputIds{bosTokenId_};
  for (const std::string& character : TtsText::graphemeClusters(word)) {
    const auto it = graphemeToId_->find(character);
    inputIds.push_back(it != graphemeToId_->end() ? it->second : unkTokenId_);
  }
  inputIds.push_back(eosTokenId_);

  std::optional<MLMultiArray> hiddenStates;
  const MLMultiArray inputArray = internal::int32Row(inputIds);
  try {
    const auto out = encoder_->prediction(MLDictionaryFeatureProvider({{"input_ids", MLFeatureValue(inputArray)}}));
    // A missing output name is treated the same as a thrown MLError: both end in
    // encoderPredictionFailed.
    if (const auto value = out.featureValue("encoder_hidden_states")) hiddenStates = value->multiArrayValue();
  } catch (const platform::ml::MLError&) {
    throw G2PModelError::encoderPredictionFailed();
  }
  if (!hiddenStates) throw G2PModelError::encoderPredictionFailed();

  // Id 0 is dropped along with the three special ids; equal special ids simply collapse in the
  // set.
  const std::set<std::int64_t> skipped{0, bosTokenId_, eosTokenId_, unkTokenId_};
  std::vector<std::string> result;
  for (const std::int32_t token : decode(*hiddenStates)) {
    if (skipped.contains(token)) continue;
    // Chosen ids with no phoneme entry are dropped without error.
    if (const auto it = idToPhoneme_->find(token); it != idToPhoneme_->end()) result.push_back(it->second);
  }
  // For example, a decoder that picks eos at the first step yields only bos, which is skipped, so
  // the result is absent.
  if (result.empty()) return std::nullopt;
  return result;
}

// The token list, starting with bos: greedy steps until eos or kMaxDecodeSteps tokens.
std::vector<std::int32_t> G2PModel::decode(const MLMultiArray& hiddenStates) const {
  // The returned list keeps the leading bos; phonemize filters it out.
  std::vector<std::int32_t> tokens{bosTokenId_};
  // At most kMaxDecodeSteps tokens are appended after bos, so the list holds at most
  // kMaxDecodeSteps + 1 entries.
  for (int step = 0; step < kMaxDecodeSteps; ++step) {
    const auto n = static_cast<std::int64_t>(tokens.size());
    std::vector<std::int32_t> positions(tokens.size());
    // Positions start at 2, so three tokens give [2, 3, 4].
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i + 2);
    MLMultiArray mask({1, n, n}, MLMultiArrayDataType::float32);
    float* m = mask.data<float>();
    for (std::int64_t r = 0; r < n; ++r) {
      // Only entries above the diagonal are written; for n = 3 these are flat indices 1, 2 and 5.
      for (std::int64_t c = r + 1; c < n; ++c) m[r * n + c] = kMaskedScore;
    }
    std::optional<std::int32_t> chosen;
    try {
      const auto out = decoder_->prediction(MLDictionaryFeatureProvider({
          {"decoder_input_ids", MLFeatureValue(internal::int32Row(tokens))},
          {"position_ids", MLFeatureValue(internal::int32Row(positions))},
          {"causal_mask", MLFeatureValue(mask)},
          {"encoder_hidden_states", MLFeatureValue(hiddenStates)},
      }));
      const auto logits = out.featureValue("logits");
      const auto array = logits ? logits->multiArrayValue() : std::nullopt;
      // A missing logits output or no choice from greedyTokenAtLastPosition both leave chosen
      // empty and end in decoderPredictionFailed below.
      if (array) chosen = internal::greedyTokenAtLastPosition(*array, n);
    } catch (const platform::ml::MLError&) {
      throw G2PModelError::decoderPredictionFailed();
    }
    if (!chosen) throw G2PModelError::decoderPredictionFailed();
    // eos ends decoding and is not appended to the tokens.
    if (*chosen == eosTokenId_) break;
    tokens.push_back(*chosen);
  }
  return tokens;
}

}  // namespace VoxLattice
