/*
 * Turns audio into text in four stages over one model bundle: mel frames are encoded in windows of
 * 100 into frames 1024 wide, those frames replace the prompt's audio placeholders while other ids
 * take rows of the embedding table, the stateful decoder reads the prompt in one call and then one
 * greedy token per call, and the ids go back to text through the vocabulary and the byte-level
 * alphabet. The bundle is taken as a shared pointer under modelsMutex_, and transcriptionMutex_ is
 * held for a whole transcription so runs never overlap.
 */
#include "speech/asr-extra/qwen3/Qwen3AsrManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "platform/log/SystemLog.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "speech/asr-extra/qwen3/Qwen3AsrError.h"

namespace VoxLattice {

namespace ml = platform::ml;
using platform::log::LogType;

namespace {

constexpr int kHidden = Qwen3AsrConfig::hiddenSize;
constexpr int kHeadDim = Qwen3AsrConfig::headDim;
constexpr int kCapacity = Qwen3AsrConfig::maxCacheSeqLen;
// Written above the diagonal of the prefill mask so that position i sees only positions 0 to i.
constexpr float kMasked = -1e9f;

const platform::log::SystemLog& log() {
  static const platform::log::SystemLog instance("VoxLattice", "Qwen3AsrManager");
  return instance;
}

// snprintf cuts anything past 31 characters and always terminates the buffer.
std::string format(const char* pattern, double value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ml::MLMultiArray floats(std::vector<std::int64_t> shape) {
  return {std::move(shape), ml::MLMultiArrayDataType::float32};
}

// The arg-max of exactly 151,936 logits (lowest index among equals).
std::int32_t chooseToken(const ml::MLDictionaryFeatureProvider& outputs) {
  const auto value = outputs.featureValue("logits");
  const auto logits = value ? value->multiArrayValue() : std::nullopt;
  if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
  // A count other than the vocabulary size is rejected before any index is read.
  if (logits->count() != Qwen3AsrConfig::vocabSize)
    throw Qwen3AsrError::decoderFailed("expected " + std::to_string(Qwen3AsrConfig::vocabSize) + " logits, got " +
                                       std::to_string(logits->count()));
  std::int32_t best = 0;
  // The fast path reads contiguous float32 directly; std::max_element returns the first maximum,
  // and the fallback's strict > also keeps the first, so both pick the lowest index among equal
  // logits.
  if (logits->dataType() == ml::MLMultiArrayDataType::float32 && logits->isContiguous()) {
    const float* data = logits->data<float>();
    best = static_cast<std::int32_t>(std::max_element(data, data + logits->count()) - data);
  } else {
    double bestValue = -std::numeric_limits<double>::infinity();
    for (std::int64_t i = 0; i < logits->count(); ++i) {
      const double v = logits->value(i);
      if (v > bestValue) {
        bestValue = v;
        best = static_cast<std::int32_t>(i);
      }
    }
  }
  return best;
}

// Byte-level alphabet: code point -> byte (the 256 entries of the byte-to-unicode table).
const std::map<char32_t, std::uint8_t>& bpeUnicodeToByte() {
  static const std::map<char32_t, std::uint8_t> table = [] {
    std::map<char32_t, std::uint8_t> out;
    // Printable bytes map to their own code point; the other 68 take 256, 257 and so on in byte
    // order, so byte 0 is U+0100, byte 10 is U+010A and the space, byte 32, is U+0120.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
      out.emplace(printable ? static_cast<char32_t>(b) : next++, static_cast<std::uint8_t>(b));
    }
    return out;
  }();
  return table;
}

// Code points of valid UTF-8 text (the vocabulary's strings come from a JSON parser).
std::vector<char32_t> codePoints(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte alone and the mask keeps its payload bits: "é",
    // C3 A9, gives 0x03 << 6 | 0x29 = U+00E9. A sequence cut short at the end keeps the bits it
    // has.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Follows the Unicode well-formed byte table: C0, C1 and F5 to FF never lead, and the tighter
// second-byte ranges after E0, ED, F0 and F4 reject overlong forms, surrogates and values above
// U+10FFFF; a sequence running past the end fails.
bool validUtf8(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
      length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4)
      length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    else return false;
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// These are the code points with the Unicode White_Space property.
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space and line breaks (Unicode) at both ends of valid UTF-8 text.
std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  // Lengths are read from lead bytes, so the input must be valid UTF-8; decodeTokens passes only
  // validated or all-ASCII text.
  auto lengthAt = [&](std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    return lead < 0x80 ? 1u : lead < 0xE0 ? 2u : lead < 0xF0 ? 3u : 4u;
  };
  while (begin < end) {
    const std::size_t n = lengthAt(begin);
    if (!isUnicodeSpace(codePoints(text.substr(begin, n)).front())) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!isUnicodeSpace(codePoints(text.substr(start, end - start)).front())) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

Qwen3AsrManager::Qwen3AsrManager() = default;

void Qwen3AsrManager::loadModels(const std::filesystem::path& folder, ml::MLComputeUnits computeUnits) {
  // Qwen3AsrModels::load runs before anything is replaced, so if it throws, the earlier bundle
  // stays.
  setModels(Qwen3AsrModels::load(folder, computeUnits));
  log().write(LogType::info, "Qwen3-ASR models (2-model pipeline) loaded successfully");
}

void Qwen3AsrManager::setModels(Qwen3AsrModels models) {
  // The shared pointer is made outside the lock, which then covers only the swap; a transcription
  // holding the old pointer keeps that bundle alive until it ends.
  auto loaded = std::make_shared<const Qwen3AsrModels>(std::move(models));
  const std::lock_guard lock(modelsMutex_);
  models_ = std::move(loaded);
}

std::shared_ptr<const Qwen3AsrModels> Qwen3AsrManager::currentModels() const {
  const std::lock_guard lock(modelsMutex_);
  return models_;
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples, const std::optional<std::string>& language,
                                        int maxNewTokens) {
  MelSpectrogram mel;
  {
    // The extractor's scratch is shared, hence the lock; it is released before the mel overload
    // below, which takes the same non-recursive mutex again.
    const std::lock_guard lock(transcriptionMutex_);
    mel = melExtractor_.compute(audioSamples);
  }
  if (mel.empty()) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
  return transcribe(mel, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples, Qwen3AsrConfig::Language language,
                                        int maxNewTokens) {
  // The English name goes back through languageFromText, which maps it to the same language.
  return transcribe(audioSamples, std::string(Qwen3AsrConfig::englishName(language)), maxNewTokens);
}

int Qwen3AsrManager::encoderFrameCount(int melFrames) {
  // 250 mel frames: 2 full windows give 26 frames, and the 50 left give (50 + 7) / 8 = 7, so 33.
  const int full = melFrames / Qwen3AsrConfig::melWindowSize, rest = melFrames % Qwen3AsrConfig::melWindowSize;
  return full * Qwen3AsrConfig::outputFramesPerWindow +
         (rest + Qwen3AsrConfig::convDownsampleFactor - 1) / Qwen3AsrConfig::convDownsampleFactor;
}

std::vector<float> Qwen3AsrManager::encodeAudio(const MelSpectrogram& mel, const Qwen3AsrModels& models,
                                                int& frames) const {
  // frames is reset here and grows by each window's kept frames; features holds frames × 1024
  // values, frame after frame.
  frames = 0;
  std::vector<float> features;
  const int total = mel.empty() ? 0 : static_cast<int>(mel.front().size());
  // Rows past 128 are ignored, and the number of windows follows the first row's length.
  const int bands = std::min<int>(static_cast<int>(mel.size()), Qwen3AsrConfig::numMelBins);
  constexpr int window = Qwen3AsrConfig::melWindowSize;
  for (int start = 0; start < total; start += window) {
    const int n = std::min(window, total - start);
    // A fresh input for each window; a last window of n < 100 frames gets only its first n columns
    // written.
    ml::MLMultiArray input = floats({1, Qwen3AsrConfig::numMelBins, window});
    float* data = input.data<float>();
    for (int b = 0; b < bands; ++b) {
      const auto& row = mel[static_cast<std::size_t>(b)];
      for (int j = 0; j < n && start + j < static_cast<int>(row.size()); ++j)
        data[b * window + j] = row[static_cast<std::size_t>(start + j)];
    }
    const auto outputs = models.audioEncoder->prediction(ml::MLDictionaryFeatureProvider(
        std::map<std::string, ml::MLFeatureValue>{{"mel_input", ml::MLFeatureValue(input)}}));
    const auto value = outputs.featureValue("audio_features");
    const auto output = value ? value->multiArrayValue() : std::nullopt;
    if (!output) throw Qwen3AsrError::encoderFailed("No audio_features output");
    // Full windows keep 13 frames; a last window of 50 keeps ceil(50 / 8) = 7, the first 7 × 1024
    // values of the output.
    const int keep = n == window ? Qwen3AsrConfig::outputFramesPerWindow : encoderFrameCount(n);
    const std::int64_t needed = static_cast<std::int64_t>(keep) * kHidden;
    if (output->count() < needed)
      throw Qwen3AsrError::encoderFailed("audio_features holds " + std::to_string(output->count()) + " values, " +
                                         std::to_string(needed) + " needed");
    const std::size_t offset = features.size();
    features.resize(offset + static_cast<std::size_t>(needed));
    if (output->dataType() == ml::MLMultiArrayDataType::float32 && output->isContiguous()) {
      std::copy_n(output->data<float>(), needed, features.begin() + static_cast<std::ptrdiff_t>(offset));
    } else {
      for (std::int64_t i = 0; i < needed; ++i)
        features[offset + static_cast<std::size_t>(i)] = static_cast<float>(output->value(i));
    }
    frames += keep;
  }
  return features;
}

std::string Qwen3AsrManager::transcribe(const MelSpectrogram& melSpectrogram,
                                        const std::optional<std::string>& language, int maxNewTokens) {
  // Held for the whole call; models is a snapshot, so a bundle loaded meanwhile applies only to
  // the next transcription.
  const std::lock_guard lock(transcriptionMutex_);
  const auto models = currentModels();
  if (!models) throw Qwen3AsrError::generationFailed("Models not loaded");
  const auto start = std::chrono::steady_clock::now();
  std::optional<Qwen3AsrConfig::Language> chosen;
  if (language) {
    chosen = Qwen3AsrConfig::languageFromText(*language);
    // An unknown name is logged and treated as no language: the prompt gets no instruction.
    if (!chosen) log().write(LogType::error, "Unknown language '" + *language + "', using automatic detection");
  }

  const auto encodeStart = std::chrono::steady_clock::now();
  int frames = 0;
  const std::vector<float> features = encodeAudio(melSpectrogram, *models, frames);
  const double encodeSeconds = since(encodeStart);

  // The prompt holds exactly frames placeholders, so each encoder frame is used once and in order.
  const std::vector<std::int32_t> prompt = Qwen3AsrConfig::buildPromptTokens(frames, chosen);
  const auto embedStart = std::chrono::steady_clock::now();
  // Embeddings of the prompt, the placeholders replaced by the encoder frames in order.
  std::vector<float> embeddings(prompt.size() * kHidden);
  int nextFrame = 0;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    const std::span<float> row(embeddings.data() + i * kHidden, kHidden);
    // The nextFrame < frames guard keeps the copy within features should placeholders outnumber
    // frames; other ids take their table row, and embeddingInto writes zeros for an id outside the
    // table.
    if (prompt[i] == Qwen3AsrConfig::audioTokenId && nextFrame < frames) {
      std::copy_n(features.begin() + static_cast<std::ptrdiff_t>(nextFrame) * kHidden, kHidden, row.begin());
      ++nextFrame;
    } else {
      models->embeddingWeights->embeddingInto(prompt[i], row);
    }
  }
  const double embedSeconds = since(embedStart);

  const auto generateStart = std::chrono::steady_clock::now();
  const std::vector<std::int32_t> tokens = generate(embeddings, static_cast<int>(prompt.size()), maxNewTokens, *models);
  const double generateSeconds = since(generateStart);
  std::string text = decodeTokens(tokens, models->vocabulary);
  if (log().isEnabled(LogType::debug))
    log().write(LogType::debug,
                "Timing: audio=" + format("%.2f", encodeSeconds) + "s embed=" + format("%.2f", embedSeconds) +
                    "s gen=" + format("%.2f", generateSeconds) + "s total=" + format("%.2f", since(start)) +
                    "s prompt=" + std::to_string(prompt.size()) + " decoded=" + std::to_string(tokens.size()));
  return text;
}

std::vector<std::int32_t> Qwen3AsrManager::generate(const std::vector<float>& embeddings, int promptLength,
                                                    int maxNewTokens, const Qwen3AsrModels& models) const {
  if (promptLength < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
  // The budget counts every generated token, the one from prefill included, and leaves room in the
  // 512-position cache: a 413-id prompt with maxNewTokens 512 gets min(512, 99) = 99. A prompt of
  // 512 or more ids, or maxNewTokens below 1, throws.
  const int budget = std::min(maxNewTokens, kCapacity - promptLength);
  if (budget < 1)
    throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(promptLength) + " exceeds cache capacity " +
                                          std::to_string(kCapacity));
  // A fresh key/value cache per call, filled by the prefill and then by each step.
  ml::MLState state = models.decoderStateful->makeState();
  const auto& eos = Qwen3AsrConfig::eosTokenIds();

  const auto prefillStart = std::chrono::steady_clock::now();
  const std::int64_t length = promptLength;
  ml::MLMultiArray hidden = floats({1, length, kHidden});
  // The caller sizes embeddings to promptLength × 1024, exactly the array's size.
  std::copy(embeddings.begin(), embeddings.end(), hidden.data<float>());
  auto [cosRows, sinRows] = rope_.computeRange(0, promptLength);
  ml::MLMultiArray cos = floats({1, length, kHeadDim}), sin = floats({1, length, kHeadDim});
  std::copy(cosRows.begin(), cosRows.end(), cos.data<float>());
  std::copy(sinRows.begin(), sinRows.end(), sin.data<float>());
  ml::MLMultiArray mask = floats({1, 1, length, length});
  float* maskData = mask.data<float>();
  // Row i of the L × L mask gets kMasked at columns j > i, the causal pattern; a 3-id prompt marks
  // (0,1), (0,2) and (1,2).
  for (std::int64_t i = 0; i < length; ++i)
    for (std::int64_t j = i + 1; j < length; ++j) maskData[i * length + j] = kMasked;
  std::int32_t token = chooseToken(
      models.decoderStateful->prediction(ml::MLDictionaryFeatureProvider(std::map<std::string, ml::MLFeatureValue>{
                                             {"hidden_states", ml::MLFeatureValue(hidden)},
                                             {"position_cos", ml::MLFeatureValue(cos)},
                                             {"position_sin", ml::MLFeatureValue(sin)},
                                             {"attention_mask", ml::MLFeatureValue(mask)}}),
                                         state));
  if (log().isEnabled(LogType::debug))
    log().write(LogType::debug, "Prefill: " + format("%.3f", since(prefillStart)) + "s for " +
                                    std::to_string(promptLength) + " tokens");
  // A stop id straight after the prompt means an empty transcript; stop ids are never kept.
  if (eos.contains(token)) return {};

  std::vector<std::int32_t> tokens = {token};
  const auto decodeStart = std::chrono::steady_clock::now();
  ml::MLMultiArray stepHidden = floats({1, 1, kHidden});
  ml::MLMultiArray stepCos = floats({1, 1, kHeadDim}), stepSin = floats({1, 1, kHeadDim});
  // Each step feeds the last token's embedding at the next position P, so the cache grows by one;
  // the loop ends with budget tokens or at a stop id.
  for (int position = promptLength; static_cast<int>(tokens.size()) < budget; ++position) {
    models.embeddingWeights->embeddingInto(tokens.back(),
                                           {stepHidden.data<float>(), static_cast<std::size_t>(kHidden)});
    rope_.fill(position, stepCos.data<float>(), stepSin.data<float>());
    // A new mask each step, since its width P + 1 covers every cached position and the current
    // one.
    const ml::MLMultiArray stepMask = floats({1, 1, 1, position + 1});
    token = chooseToken(
        models.decoderStateful->prediction(ml::MLDictionaryFeatureProvider(std::map<std::string, ml::MLFeatureValue>{
                                               {"hidden_states", ml::MLFeatureValue(stepHidden)},
                                               {"position_cos", ml::MLFeatureValue(stepCos)},
                                               {"position_sin", ml::MLFeatureValue(stepSin)},
                                               {"attention_mask", ml::MLFeatureValue(stepMask)}}),
                                           state));
    if (eos.contains(token)) break;
    tokens.push_back(token);
  }
  if (log().isEnabled(LogType::debug)) {
    const double seconds = since(decodeStart);
    log().write(LogType::debug,
                "Decode: " + format("%.3f", seconds) + "s for " + std::to_string(tokens.size()) + " tokens (" +
                    format("%.1f", tokens.empty() ? 0.0 : seconds * 1000.0 / static_cast<double>(tokens.size())) +
                    "ms/tok)");
  }
  return tokens;
}

std::string Qwen3AsrManager::decodeTokens(const std::vector<std::int32_t>& tokens,
                                          const std::map<std::int64_t, std::string>& vocabulary) {
  auto begin = tokens.begin();
  // Only ids after the first 151704 count; without one, all do. Ids missing from the vocabulary
  // add nothing.
  if (const auto marker = std::find(tokens.begin(), tokens.end(), Qwen3AsrConfig::asrTextTokenId);
      marker != tokens.end())
    begin = marker + 1;
  std::string joined;
  for (auto it = begin; it != tokens.end(); ++it)
    if (const auto found = vocabulary.find(*it); found != vocabulary.end()) joined += found->second;
  std::string bytes;
  const auto& table = bpeUnicodeToByte();
  // Each code point of the joined token text becomes one byte through the alphabet, so "Ġhi"
  // (U+0120, h, i) gives " hi"; code points outside it are dropped.
  for (char32_t cp : codePoints(joined))
    if (const auto found = table.find(cp); found != table.end()) bytes += static_cast<char>(found->second);
  // Bytes that do not form valid UTF-8, such as a character split across the end, are replaced by
  // the ASCII characters of the token texts.
  if (!validUtf8(bytes)) {
    bytes.clear();
    for (char c : joined)
      if (static_cast<unsigned char>(c) < 0x80) bytes += c;
  }
  // Trimming drops, for example, the leading space of " hi".
  return trimmed(bytes);
}

}  // namespace VoxLattice
