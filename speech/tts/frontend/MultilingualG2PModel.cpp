/*
 * Loads the multilingual encoder and decoder once, on demand, and turns a word into phoneme
 * characters. A mutex serializes loading and prediction. The word is prefixed with the language
 * prompt and encoded as byte ids. The decoder is then rerun on the whole growing sequence until it
 * gives the end id or reaches 128 steps. Generated byte ids are turned back into UTF-8, split into
 * characters, and blanks are dropped.
 */
#include "speech/tts/frontend/MultilingualG2PModel.h"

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

// These names serve both for the existence check and for loading, so the error detail names the
// same file that would be opened.
constexpr const char* kEncoderFile = "MultilingualG2PEncoder.mlmodelc";
constexpr const char* kDecoderFile = "MultilingualG2PDecoder.mlmodelc";

}  // namespace

// A function-local static is built on first use, and its initialization is safe across threads. It
// uses the default constructor, so its folder is resolved at each load attempt.
MultilingualG2PModel& MultilingualG2PModel::shared() {
  static MultilingualG2PModel instance;
  return instance;
}

MultilingualG2PModel::MultilingualG2PModel() : logger_("com.voxlattice.tts", "MultilingualG2PModel") {}

MultilingualG2PModel::MultilingualG2PModel(fs::path modelFolder)
    : folder_(std::move(modelFolder)), logger_("com.voxlattice.tts", "MultilingualG2PModel") {}

// folder_ is empty for the default constructor; the header says the cache folder is resolved here
// on each call.
fs::path MultilingualG2PModel::modelFolder() const { return internal::g2pModelFolder(folder_); }

void MultilingualG2PModel::ensureModelsAvailable() {
  const std::lock_guard lock(mutex_);
  loadIfNeeded();
}

// The caller must hold mutex_. A failed load leaves the models unset, so the next call tries
// again.
void MultilingualG2PModel::loadIfNeeded() {
  if (encoder_ && decoder_) return;
  const fs::path folder = modelFolder();
  // Both files are checked before either is loaded, so a missing file is reported before any model
  // work. The encoder is named first when both are missing.
  if (const auto missing = internal::missingModelFile(folder, {kEncoderFile, kDecoderFile}))
    throw MultilingualG2PError::modelLoadFailed(*missing);
  encoder_ = internal::loadCpuOnlyModel(folder / kEncoderFile);
  decoder_ = internal::loadCpuOnlyModel(folder / kDecoderFile);
  logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
  // The lock covers the whole call, including every decoder step, so concurrent callers wait for
  // one another.
  const std::lock_guard lock(mutex_);
  try {
    loadIfNeeded();
  } catch (const std::exception&) {
    if (!internal::runningUnderCI()) throw;
    logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + std::string(word));
    return std::nullopt;
  }
  if (!encoder_ || !decoder_) return std::nullopt;

  const std::string text = prefix(language) + std::string(word);
  std::vector<std::int32_t> inputIds;
  inputIds.reserve(text.size());
  // The cast to unsigned char keeps bytes of 0x80 and above positive. For example, 'h' (104)
  // becomes 107, and the first byte of a two-byte UTF-8 letter, 0xC3 (195), becomes 198.
  for (const char byte : text) inputIds.push_back(static_cast<unsigned char>(byte) + kByteOffset);
  const MLMultiArray inputArray = internal::int32Row(inputIds);
  // Every position is real input, so the mask is all ones and as long as the ids.
  const MLMultiArray attentionMask = internal::int32Row(std::vector<std::int32_t>(inputIds.size(), 1));

  std::optional<MLMultiArray> hiddenStates;
  try {
    const auto out = encoder_->prediction(MLDictionaryFeatureProvider(
        {{"input_ids", MLFeatureValue(inputArray)}, {"attention_mask", MLFeatureValue(attentionMask)}}));
    // If the encoder lacks "last_hidden_state", hiddenStates stays empty and the check below
    // throws.
    if (const auto value = out.featureValue("last_hidden_state")) hiddenStates = value->multiArrayValue();
  } catch (const platform::ml::MLError&) {
    throw MultilingualG2PError::encoderPredictionFailed();
  }
  if (!hiddenStates) throw MultilingualG2PError::encoderPredictionFailed();

  std::vector<std::int32_t> generated;
  // Nothing is cached between steps. Step k sends pad plus the k tokens already generated, so the
  // decoder sees 1, 2, ... up to 128 tokens.
  for (int step = 0; step < kMaxDecodeSteps; ++step) {
    std::vector<std::int32_t> decoderIds{kPadTokenId};
    decoderIds.insert(decoderIds.end(), generated.begin(), generated.end());
    // n is the length of this step's input, so the token is read at its last position.
    const auto n = static_cast<std::int64_t>(decoderIds.size());
    std::optional<std::int32_t> chosen;
    try {
      const auto out = decoder_->prediction(MLDictionaryFeatureProvider({
          {"decoder_input_ids", MLFeatureValue(internal::int32Row(decoderIds))},
          {"encoder_hidden_states", MLFeatureValue(*hiddenStates)},
          {"encoder_attention_mask", MLFeatureValue(attentionMask)},
      }));
      const auto logits = out.featureValue("logits");
      const auto array = logits ? logits->multiArrayValue() : std::nullopt;
      // No "logits" output, a value that is not an array, or no token from the helper all leave
      // chosen empty, which is reported as a decoder failure.
      if (array) chosen = internal::greedyTokenAtLastPosition(*array, n);
    } catch (const platform::ml::MLError&) {
      throw MultilingualG2PError::decoderPredictionFailed();
    }
    if (!chosen) throw MultilingualG2PError::decoderPredictionFailed();
    // The end id stops the loop and is not kept. A decoder that never gives it leaves 128 tokens.
    if (*chosen == kEosTokenId) break;
    generated.push_back(*chosen);
  }

  // Ids 3 to 258 are the bytes 0 to 255; pad, end and anything else carry no byte.
  std::string bytes;
  for (const std::int32_t token : generated) {
    // For example, pad 0, end 1 and id 2 fall below the range, and any id above 258 lies above it;
    // all of these are dropped silently.
    if (token >= kByteOffset && token <= 255 + kByteOffset) bytes.push_back(static_cast<char>(token - kByteOffset));
  }
  // Checking for no bytes comes first, so all-special output is absent even though an empty string
  // is valid UTF-8.
  if (bytes.empty() || !TtsText::isValidUtf8(bytes)) return std::nullopt;

  std::vector<std::string> phonemes;
  // Grouping into user-perceived characters keeps a combining accent with its letter. Blanks are
  // removed after grouping, so line breaks survive.
  for (std::string& character : TtsText::graphemeClusters(bytes)) {
    if (!TtsText::isBlankCharacter(character)) phonemes.push_back(std::move(character));
  }
  // This can be an empty list when every character was blank.
  return phonemes;
}

}  // namespace VoxLattice
