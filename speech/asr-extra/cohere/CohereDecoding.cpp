// The cache-external decoding loop of CoherePipeline and its pieces: masks, logits,
// the repetition penalty, the no-repeat n-gram rule and the token-to-text conversion.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArrayDataType.h"
#include "speech/asr-extra/cohere/CohereAsrError.h"
#include "speech/asr-extra/cohere/CoherePipeline.h"

namespace VoxLattice {

namespace ml = platform::ml;

namespace {

// This is the additive mask value for positions the decoder must not attend to. It lies within
// float16 range, whose largest magnitude is about 65504, so it survives the conversion to a
// float16 mask.
constexpr float kMasked = -10000.0f;
// Banned scores get this value. It is applied only to the float copy of the logits, never to a
// model array.
constexpr float kBanned = -1000000000.0f;

// For the two float types the value is written straight into the buffer at the flat index. Every
// other element type goes through the generic setter.
void setMasked(const ml::MLMultiArray& array, std::int64_t index) {
  switch (array.dataType()) {
    case ml::MLMultiArrayDataType::float16: array.data<std::uint16_t>()[index] = ml::floatToFloat16(kMasked); break;
    case ml::MLMultiArrayDataType::float32: array.data<float>()[index] = kMasked; break;
    default: array.setValue(index, kMasked);
  }
}

// The decoder's scalar inputs (token id and position) are [1, 1] int32 arrays, so the value is
// narrowed to 32 bits.
ml::MLMultiArray scalarInt32(std::int64_t value) {
  ml::MLMultiArray array({1, 1}, ml::MLMultiArrayDataType::int32);
  array.data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
  return array;
}

// The element type of the caches: what "k_cache_0" declares, else float16.
ml::MLMultiArrayDataType cacheType(const ml::MLModel& decoder) {
  const auto& inputs = decoder.modelDescription().inputDescriptionsByName();
  const auto it = inputs.find("k_cache_0");
  // If the input is absent or has no multi-array constraint, float16 is used. The caches and both
  // masks all follow this one type.
  if (it != inputs.end() && it->second.multiArrayConstraint) return it->second.multiArrayConstraint->dataType;
  return ml::MLMultiArrayDataType::float16;
}

// Bytes as UTF-8, each invalid sequence (its maximal valid prefix) replaced by U+FFFD.
void appendUtf8Lossy(std::string& text, const std::string& bytes) {
  static const char* const kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    // For leads E0, ED, F0 and F4 the second byte's range is narrowed. This excludes overlong
    // forms, surrogates and code points above U+10FFFF. Later continuation bytes always use 80–BF.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // Leads C0 and C1 could only start overlong two-byte forms, so they fall through with length
    // 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // A byte that cannot start a sequence (a continuation byte, C0, C1, or F5–FF) gives one
    // replacement character per byte.
    if (length == 0) {
      text += kReplacement;
      ++i;
      continue;
    }
    std::size_t valid = 1;
    // Counts the lead byte plus the continuation bytes that are in range. It stops at the first
    // bad byte or at the end of the input.
    while (valid < length && i + valid < n) {
      const auto c = static_cast<unsigned char>(bytes[i + valid]);
      const unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
      ++valid;
    }
    // An incomplete sequence becomes a single replacement character.
    if (valid == length) {
      text.append(bytes, i, length);
    } else {
      text += kReplacement;
    }
    // i advances by valid, not by length, so the byte that broke the sequence is read again as a
    // new lead. For example, E4 B8 41 gives U+FFFD and then 'A'.
    i += valid;
  }
}

}  // namespace

// Marks every encoder frame from encoderValid onward as masked. For example, length 6 with 4 valid
// frames masks indices 4 and 5.
ml::MLMultiArray CoherePipeline::buildCrossAttentionMask(std::int64_t encoderSeqLen, std::int64_t encoderValid,
                                                         ml::MLMultiArrayDataType dataType) {
  ml::MLMultiArray mask({1, 1, 1, encoderSeqLen}, dataType);
  // Clamping makes a negative count mask every frame, and a count above the length mask none.
  const std::int64_t valid = std::clamp<std::int64_t>(encoderValid, 0, encoderSeqLen);
  for (std::int64_t i = valid; i < encoderSeqLen; ++i) setMasked(mask, i);
  return mask;
}

// The growing form has length step+1 and masks nothing. The static form keeps the full maxSeqLen
// width and masks every position after step.
ml::MLMultiArray CoherePipeline::buildSelfAttentionMask(std::int64_t step, bool useStatic,
                                                        ml::MLMultiArrayDataType dataType) {
  if (!useStatic) return ml::MLMultiArray({1, 1, 1, step + 1}, dataType);
  ml::MLMultiArray mask({1, 1, 1, CohereAsrConfig::maxSeqLen}, dataType);
  for (std::int64_t i = step + 1; i < CohereAsrConfig::maxSeqLen; ++i) setMasked(mask, i);
  return mask;
}

// memset is used only for contiguous buffers of types whose all-zero bit pattern is the value 0.
// Anything else is filled element by element.
void CoherePipeline::zeroFill(const ml::MLMultiArray& array) {
  const bool bulk = array.isContiguous() && (array.dataType() == ml::MLMultiArrayDataType::float16 ||
                                             array.dataType() == ml::MLMultiArrayDataType::float32 ||
                                             array.dataType() == ml::MLMultiArrayDataType::int32);
  if (bulk) {
    std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * array.elementSize());
  } else {
    array.fill(0.0);
  }
}

// Produces a flat float vector whatever the decoder returned. Contiguous float16 is converted in
// bulk, contiguous float32 is copied, and strided arrays or other types are read one element at a
// time.
std::vector<float> CoherePipeline::copyLogitsFloat32(const ml::MLMultiArray& logits) {
  const auto count = static_cast<std::size_t>(logits.count());
  std::vector<float> out(count);
  if (logits.isContiguous() && logits.dataType() == ml::MLMultiArrayDataType::float16) {
    ml::convertFloat16ToFloat({logits.data<std::uint16_t>(), count}, out);
  } else if (logits.isContiguous() && logits.dataType() == ml::MLMultiArrayDataType::float32) {
    std::memcpy(out.data(), logits.data<float>(), count * sizeof(float));
  } else {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(logits.value(static_cast<std::int64_t>(i)));
  }
  return out;
}

// Each distinct id is penalised once, however often it appears. Positive scores are divided and
// negative ones multiplied, so both fall when the penalty is above 1: with penalty 2, 4 becomes 2
// and -4 becomes -8. Ids outside the logits range are skipped.
void CoherePipeline::applyRepetitionPenalty(std::vector<float>& logits, const std::vector<std::int64_t>& history,
                                            float penalty) {
  if (penalty == 1.0f || history.empty()) return;
  const std::set<std::int64_t> distinct(history.begin(), history.end());
  for (std::int64_t id : distinct) {
    if (id < 0 || id >= static_cast<std::int64_t>(logits.size())) continue;
    float& score = logits[static_cast<std::size_t>(id)];
    score = score >= 0.0f ? score / penalty : score * penalty;
  }
}

// Bans any token that would complete an n-gram already in the history. The last n-1 tokens form
// the key, and wherever those same tokens occur earlier, the token that followed them is banned.
// For example, with n 3 and history 5 6 7 5 6, the key 5 6 matches at 0, so 7 is banned.
void CoherePipeline::applyNoRepeatNgram(std::vector<float>& logits, const std::vector<std::int64_t>& history,
                                        std::int64_t n) {
  const auto length = static_cast<std::int64_t>(history.size());
  // An n below 1 turns the rule off, and a history shorter than the key has nothing to match.
  if (n < 1 || length < n - 1) return;
  auto ban = [&](std::int64_t id) {
    if (id >= 0 && id < static_cast<std::int64_t>(logits.size())) logits[static_cast<std::size_t>(id)] = kBanned;
  };
  // With n 1 the key is empty, so every id seen so far is banned.
  if (n == 1) {
    for (std::int64_t id : history) ban(id);
    return;
  }
  const auto key = history.end() - (n - 1);
  // The condition j + n <= length keeps each follower inside the history. It also excludes the
  // key's own position, since its follower is the token now being chosen.
  for (std::int64_t j = 0; j + n <= length; ++j) {
    if (std::equal(history.begin() + j, history.begin() + j + (n - 1), key))
      ban(history[static_cast<std::size_t>(j + n - 1)]);
  }
}

// Accepts only the six-character form <0xHH>, with hex digits in either case. "<0xE4>" gives 0xE4,
// while "<0x1>" and "<0x123>" give none.
std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
  if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece[5] != '>') return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int high = digit(piece[3]), low = digit(piece[4]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

// Consecutive byte-fallback pieces collect in bytes and are decoded as UTF-8 together, so a
// character split over several byte tokens comes out whole. Any other piece first flushes the
// pending bytes.
std::string CoherePipeline::convertTokensToText(const std::vector<std::int64_t>& tokens, const Vocabulary& vocabulary) {
  std::string text, bytes;
  auto flush = [&] {
    appendUtf8Lossy(text, bytes);
    bytes.clear();
  };
  for (std::int64_t id : tokens) {
    // Ids 0 through startToken (unknown, no speech, pad, end and start) produce no text.
    if (id >= 0 && id <= CohereAsrConfig::SpecialTokens::startToken) continue;
    const auto it = vocabulary.find(id);
    // Unknown ids, empty pieces and pieces starting with "<|" are dropped without flushing, so
    // pending bytes carry on past them.
    if (it == vocabulary.end() || it->second.empty() || it->second.starts_with("<|")) continue;
    if (const auto byte = parseByteFallback(it->second)) {
      bytes += static_cast<char>(*byte);
      continue;
    }
    flush();
    text += it->second;
  }
  flush();
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bytes E2 96 81 encode U+2581, the word-start marker. Each one becomes a single space,
    // and the index skips its other two bytes.
    if (text.compare(i, 3, "\xE2\x96\x81") == 0) {
      spaced += ' ';
      i += 2;
    } else {
      spaced += text[i];
    }
  }
  // Only spaces and tabs are trimmed, at both ends, so line breaks stay. Text that is all blanks
  // gives an empty string.
  const auto first = spaced.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = spaced.find_last_not_of(" \t");
  return spaced.substr(first, last - first + 1);
}

// Runs the decoder one token per call and keeps its key/value caches outside the model: each
// call's updated caches become the next call's inputs. The prompt is fed one token per step. From
// the last prompt step on, each prediction is either the end token, which returns the tokens so
// far without it, or is kept and fed back.
std::vector<std::int64_t> CoherePipeline::decodeCacheExternal(const ml::MLMultiArray& encoderHidden,
                                                              std::int64_t encoderValidFrames,
                                                              CohereAsrConfig::Language language,
                                                              std::int64_t maxNewTokens, float repetitionPenalty,
                                                              std::int64_t noRepeatNgram, const ml::MLModel& decoder,
                                                              bool useStaticSelfMask) {
  // Without this the loop would run past the last cache position.
  if (maxNewTokens < 0)
    throw CohereAsrError::invalidInput("maxNewTokens must not be negative, got " + std::to_string(maxNewTokens));
  // The second dimension is read below as the encoder length.
  if (encoderHidden.shape().size() < 2)
    throw CohereAsrError::decodingFailed("Encoder hidden states need at least two dimensions, got " +
                                         encoderHidden.description());
  const std::vector<std::int64_t> prompt = CohereAsrConfig::promptSequence(language);
  const auto promptLength = static_cast<std::int64_t>(prompt.size());
  // The step count is the prompt length plus the new tokens, capped by the cache length. With the
  // 10-token prompt, maxNewTokens 5 gives 15 steps, and 200 is capped at 108.
  const std::int64_t maxSteps = std::min(promptLength + maxNewTokens, CohereAsrConfig::maxSeqLen);

  const ml::MLMultiArrayDataType dtype = cacheType(decoder);
  const std::vector<std::int64_t> cacheShape = {1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                                CohereAsrConfig::headDim};
  std::vector<ml::MLMultiArray> keys, values;
  // The caches start zeroed, with one key array and one value array per decoder layer, each of
  // shape [1, heads, maxSeqLen, headDim].
  for (std::int64_t layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer) {
    keys.emplace_back(cacheShape, dtype);
    values.emplace_back(cacheShape, dtype);
    zeroFill(keys.back());
    zeroFill(values.back());
  }
  const std::int64_t encoderLength = encoderHidden.shape()[1];
  const ml::MLMultiArray crossMask = buildCrossAttentionMask(encoderLength, encoderValidFrames, dtype);
  if (maxSteps <= 0) return {};

  std::vector<std::int64_t> history, generated;
  // Step 0 feeds the first prompt token at position 0.
  std::int64_t feed = prompt[0];
  for (std::int64_t step = 0;; ++step) {
    std::map<std::string, ml::MLFeatureValue> inputs;
    inputs.emplace("input_id", ml::MLFeatureValue(scalarInt32(feed)));
    inputs.emplace("position_id", ml::MLFeatureValue(scalarInt32(step)));
    inputs.emplace("encoder_hidden_states", ml::MLFeatureValue(encoderHidden));
    inputs.emplace("cross_attention_mask", ml::MLFeatureValue(crossMask));
    inputs.emplace("attention_mask", ml::MLFeatureValue(buildSelfAttentionMask(step, useStaticSelfMask, dtype)));
    for (std::size_t layer = 0; layer < keys.size(); ++layer) {
      inputs.emplace("k_cache_" + std::to_string(layer), ml::MLFeatureValue(keys[layer]));
      inputs.emplace("v_cache_" + std::to_string(layer), ml::MLFeatureValue(values[layer]));
    }
    const ml::MLDictionaryFeatureProvider outputs =
        decoder.prediction(ml::MLDictionaryFeatureProvider(std::move(inputs)), ml::MLPredictionOptions{});

    const auto logitsValue = outputs.featureValue("logits");
    const auto logitsArray = logitsValue ? logitsValue->multiArrayValue() : std::nullopt;
    if (!logitsArray) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
    std::vector<float> logits = copyLogitsFloat32(*logitsArray);
    // history holds only tokens fed before this step. The current feed is appended afterwards, so
    // it is not yet penalised or banned.
    applyRepetitionPenalty(logits, history, repetitionPenalty);
    applyNoRepeatNgram(logits, history, noRepeatNgram);
    // Greedy choice picks the first index holding the highest score. An empty logits row picks 0.
    const std::int64_t predicted =
        logits.empty() ? 0 : static_cast<std::int64_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    history.push_back(feed);

    // Predictions made while the prompt is still being fed are discarded. The prediction at the
    // last prompt step is the first generated token. So with maxNewTokens 0, step 9 still yields
    // one token, and a run of maxSteps steps yields up to maxSteps - promptLength + 1 tokens.
    if (step >= promptLength - 1) {
      if (predicted == CohereAsrConfig::SpecialTokens::eosToken) return generated;
      generated.push_back(predicted);
    }
    // Each layer's updated caches replace the arrays fed at the next step. Any missing one fails
    // the whole decode.
    for (std::size_t layer = 0; layer < keys.size(); ++layer) {
      const auto k = outputs.featureValue("k_cache_" + std::to_string(layer) + "_out");
      const auto v = outputs.featureValue("v_cache_" + std::to_string(layer) + "_out");
      const auto kArray = k ? k->multiArrayValue() : std::nullopt;
      const auto vArray = v ? v->multiArrayValue() : std::nullopt;
      if (!kArray || !vArray)
        throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(layer));
      keys[layer] = *kArray;
      values[layer] = *vArray;
    }
    // The next input is the next prompt token while the prompt lasts, and the token just predicted
    // after that.
    feed = step < promptLength - 1 ? prompt[static_cast<std::size_t>(step + 1)] : predicted;
    // When the step budget runs out, the generated tokens are returned with no end token.
    if (step + 1 == maxSteps) return generated;
  }
}

}  // namespace VoxLattice
