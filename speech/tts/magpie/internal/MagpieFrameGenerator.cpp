/*
 * Turns tokenized text into rows of audio codes, one row per codebook, by autoregressive decoding.
 * synthesizeFrames runs the text encoder once and fills the decoder KV cache with the speaker
 * context, using the batched prefill model when the store has one and a step-by-step loop
 * otherwise. Each step then embeds the previous codes, runs one decoder step, and samples the next
 * codes, stopping on EOS, at maxSteps or when the cache is full. When cfgScale is not 1, a neutral
 * pass runs beside the main one, with an unconditional encoder output, a zero speaker embedding,
 * and its own cache and hidden buffer; its hidden state also goes to the sampler. Stage timings
 * are stored in the returned frames and logged.
 */
#include "speech/tts/magpie/internal/MagpieFrameGenerator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/ml/MLError.h"
#include "speech/tts/magpie/MagpieConstants.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/MagpieLocalSampler.h"
#include "speech/tts/magpie/MagpiePrefill.h"

namespace VoxLattice::MagpieFrameGenerator {

namespace {
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// snprintf fills a 64-byte buffer and cuts off anything longer; the callers use it only to format
// single numbers for log lines.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// steady_clock is used so the measured durations cannot jump when the wall clock changes.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::int64_t nanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}
}  // namespace

// Copies at most maxTextLen token ids and mask values into [1, maxTextLen] arrays, so longer input
// is truncated. The mask array is returned with the encoder output because each decoder step needs
// both.
std::pair<MLMultiArray, MLMultiArray> runTextEncoder(const MagpieTokenizedText& tokenized, int maxTextLen,
                                                     const platform::ml::MLModel& model) {
  MLMultiArray tokens({1, maxTextLen}, MLMultiArrayDataType::int32);
  MLMultiArray mask({1, maxTextLen}, MLMultiArrayDataType::float32);
  const auto ids = std::min<std::size_t>(tokenized.paddedIds.size(), static_cast<std::size_t>(maxTextLen));
  std::copy_n(tokenized.paddedIds.begin(), ids, tokens.data<std::int32_t>());
  const auto maskCount = std::min<std::size_t>(tokenized.mask.size(), static_cast<std::size_t>(maxTextLen));
  std::copy_n(tokenized.mask.begin(), maskCount, mask.data<float>());
  const auto outputs = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
      {"text_tokens", MLFeatureValue(tokens)}, {"text_mask", MLFeatureValue(mask)}}));
  const auto value = outputs.featureValue("encoder_output");
  const auto output = value ? value->multiArrayValue() : std::nullopt;
  // A model output that lacks encoder_output, or holds it as something other than a multi-array,
  // is reported as an inference failure.
  if (!output) throw MagpieError::inferenceFailed("text_encoder", "missing encoder_output key");
  return {*output, mask};
}

// First tries to have the model write the next cache state and the hidden output straight into
// preallocated buffers. If the model rejects this with an MLError, output backings are turned off
// on this cache and the same step is rerun below with fresh outputs. Both paths leave the hidden
// state in hiddenBacking as float16, and its first dModel values are returned as floats.
std::vector<float> runDecoderStep(const MLMultiArray& audioEmbed, const MLMultiArray& encoderOutput,
                                  const MLMultiArray& encoderMask, MagpieKvCache& cache,
                                  const MLMultiArray& hiddenBacking, int dModel, const platform::ml::MLModel& model,
                                  const AppLogger& logger) {
  std::map<std::string, MLFeatureValue> inputs{{"audio_embed", MLFeatureValue(audioEmbed)},
                                               {"encoder_output", MLFeatureValue(encoderOutput)},
                                               {"encoder_mask", MLFeatureValue(encoderMask)}};
  // The cache adds its current key/value arrays to the same input map, so the model sees the past
  // positions.
  cache.addInputs(inputs);
  const MLDictionaryFeatureProvider provider(std::move(inputs));
  bool written = false;
  if (cache.useOutputBackings()) {
    platform::ml::MLPredictionOptions options;
    cache.addOutputBackings(options.outputBackings);
    options.outputBackings.insert_or_assign(std::string(MagpieKvCache::decoderHiddenKey), hiddenBacking);
    try {
      model.prediction(provider, options);
      // swapBackings is reached only when prediction returned without throwing, and written is set
      // only then. A rejected attempt therefore falls through to the fallback path below.
      cache.swapBackings();
      written = true;
    } catch (const platform::ml::MLError& error) {
      cache.disableOutputBackings();
      logger.debug(std::string("decoder_step outputBackings rejected (") + error.what() +
                   "); switching to fresh-alloc fallback for the rest of the run");
    }
  }
  if (!written) {
    const auto outputs = model.prediction(provider);
    cache.absorbOutputs(outputs);
    const auto value = outputs.featureValue(std::string(MagpieKvCache::decoderHiddenKey));
    const auto hidden = value ? value->multiArrayValue() : std::nullopt;
    if (!hidden) throw MagpieError::inferenceFailed("decoder_step", "missing hidden output key input");
    // The dtype and count are checked so that the memcpy of count × 2 bytes below fits
    // hiddenBacking exactly.
    if (hidden->dataType() != MLMultiArrayDataType::float16 || hidden->count() != hiddenBacking.count()) {
      throw MagpieError::inferenceFailed(
          "decoder_step", "decoder hidden mismatch (dtype=" + std::to_string(static_cast<int>(hidden->dataType())) +
                              " count=" + std::to_string(hidden->count()) +
                              " expected=" + std::to_string(hiddenBacking.count()) + ")");
    }
    // A strided output is first copied into contiguous memory, so the raw byte copy reads the
    // elements in order.
    const MLMultiArray contiguous = hidden->isContiguous() ? *hidden : hidden->contiguousCopy();
    std::memcpy(hiddenBacking.dataPointer(), contiguous.dataPointer(), static_cast<std::size_t>(hidden->count()) * 2);
  }
  std::vector<float> result(static_cast<std::size_t>(dModel));
  platform::ml::convertFloat16ToFloat({hiddenBacking.data<std::uint16_t>(), result.size()}, result);
  return result;
}

// Sums each codebook's embedding row for its code, then divides by the number of codes. For
// example, rows [1, 3] and [3, 5] give [2, 4]. The output is zeroed first because audioEmbed is
// reused on every step.
void fillAudioEmbed(const MLMultiArray& audioEmbed, std::span<const std::int32_t> codes,
                    const std::vector<std::vector<float>>& tables, int dModel) {
  const auto width = static_cast<std::size_t>(dModel);
  float* out = audioEmbed.data<float>();
  std::fill_n(out, width, 0.0f);
  if (codes.size() > tables.size()) throw std::invalid_argument("fillAudioEmbed: more codes than embedding tables");
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const auto& table = tables[k];
    // Code c occupies the floats [c × width, (c + 1) × width) of its table. A negative code, or a
    // code whose row would end past the table, is refused.
    if (codes[k] < 0 || (static_cast<std::size_t>(codes[k]) + 1) * width > table.size()) {
      throw std::invalid_argument("fillAudioEmbed: code " + std::to_string(codes[k]) + " has no embedding row");
    }
    const float* row = table.data() + static_cast<std::size_t>(codes[k]) * width;
    for (std::size_t i = 0; i < width; ++i) out[i] += row[i];
  }
  const float scale = 1.0f / static_cast<float>(codes.size());
  for (std::size_t i = 0; i < width; ++i) out[i] *= scale;
}

MagpieChunkFrames synthesizeFrames(const MagpieModelStore& store, const MagpieTokenizedText& tokenized,
                                   MagpieSpeaker speaker, const MagpieSynthesisOptions& options,
                                   const AppLogger& logger) {
  const auto constants = store.constants();
  const auto weights = store.localTransformer();
  const auto textEncoder = store.textEncoder();
  const auto decoderStep = store.decoderStep();
  const MagpieModelConfig& config = constants->config;
  const int speakerIndex = rawValue(speaker);
  // The speaker's raw value indexes speakerEmbeddings, so any value outside that vector is refused
  // before any model runs.
  if (speakerIndex < 0 || static_cast<std::size_t>(speakerIndex) >= constants->speakerEmbeddings.size()) {
    throw MagpieError::invalidSpeakerIndex(speakerIndex);
  }
  const int dModel = static_cast<int>(config.dModel);
  const int contextLength = static_cast<int>(config.speakerContextLength);
  const int maxText = MagpieConstants::maxTextLength;
  MagpieChunkFrames frames;

  auto start = Clock::now();
  const auto [encoderOutput, encoderMask] = runTextEncoder(tokenized, maxText, *textEncoder);
  frames.textEncoderSeconds = secondsSince(start);
  logger.info("text_encoder done in " + format("%.0f", frames.textEncoderSeconds * 1000.0) + "ms");

  // Guidance turns on whenever cfgScale is not exactly 1.0. Each of the prefill, decoder-step and
  // hidden-buffer work items below is then done twice.
  const bool guidance = options.cfgScale != 1.0f;
  std::optional<std::pair<MLMultiArray, MLMultiArray>> neutral;
  // The unconditional encoder output is built with the real output's shape so both passes can
  // share the same decoder model.
  if (guidance) neutral = MagpiePrefill::makeUnconditional(encoderOutput.shape(), maxText);

  const int layers = static_cast<int>(config.numDecoderLayers);
  const int cacheLength = static_cast<int>(config.maxCacheLength);
  // Each pass keeps its own cache, so the conditional and neutral positions advance separately and
  // never mix.
  MagpieKvCache cache(layers, cacheLength, static_cast<int>(config.numHeads), static_cast<int>(config.headDim));
  std::optional<MagpieKvCache> neutralCache;
  if (guidance)
    neutralCache.emplace(layers, cacheLength, static_cast<int>(config.numHeads), static_cast<int>(config.headDim));
  const MagpiePrefill prefill(decoderStep);

  const bool fast = store.hasDecoderPrefill();
  start = Clock::now();
  const std::vector<float>& speakerEmbedding = constants->speakerEmbeddings[static_cast<std::size_t>(speakerIndex)];
  // The neutral pass uses a zero vector of the same length as the real speaker embedding.
  const std::vector<float> silentSpeaker(speakerEmbedding.size(), 0.0f);
  // The fast path runs the separate batched prefill model. The slow path feeds the speaker context
  // through the decoder-step model held by prefill.
  if (fast) {
    const auto prefillModel = store.decoderPrefill();
    prefill.prefillFast(*prefillModel, speakerEmbedding, contextLength, dModel, encoderOutput, encoderMask, cache);
    if (neutral) {
      prefill.prefillFast(*prefillModel, silentSpeaker, contextLength, dModel, neutral->first, neutral->second,
                          *neutralCache);
    }
  } else {
    prefill.prefill(speakerEmbedding, contextLength, dModel, encoderOutput, encoderMask, cache);
    if (neutral) prefill.prefill(silentSpeaker, contextLength, dModel, neutral->first, neutral->second, *neutralCache);
  }
  frames.prefillSeconds = secondsSince(start);
  logger.info("Prefill done in " + format("%.3f", frames.prefillSeconds) + "s (" +
              (fast ? "fast batched" : "slow loop") + ")");

  const auto numCodebooks = static_cast<std::size_t>(config.numCodebooks);
  // Every codebook starts from the BOS code, so the first step's embedding is the average of the
  // BOS rows.
  std::vector<std::int32_t> lastCodes(numCodebooks, config.audioBosId);
  MagpieSamplerRng rng(options.seed);
  const MagpieLocalSampler sampler(MagpieLocalTransformer(weights), constants->audioEmbeddings);
  // The one audioEmbed array is filled once per step and passed to both the conditional and the
  // neutral decoder step.
  const MLMultiArray audioEmbed({1, 1, dModel}, MLMultiArrayDataType::float32);
  const MLMultiArray hiddenBacking({1, 1, dModel}, MLMultiArrayDataType::float16);
  std::optional<MLMultiArray> neutralBacking;
  if (guidance) neutralBacking.emplace(std::vector<std::int64_t>{1, 1, dModel}, MLMultiArrayDataType::float16);
  std::int64_t decoderNanos = 0, samplerNanos = 0;
  std::vector<std::vector<std::int32_t>> kept;
  const auto loopStart = Clock::now();

  for (int step = 0; step < options.maxSteps; ++step) {
    // The cache position is checked before each step. A full cache ends the loop early but keeps
    // the frames made so far.
    if (cache.position() >= cacheLength) {
      logger.warning("Decoder cache full at position " + std::to_string(cache.position()) + " after " +
                     std::to_string(kept.size()) + " frames; ending the chunk");
      break;
    }
    fillAudioEmbed(audioEmbed, lastCodes, constants->audioEmbeddings, dModel);
    auto timer = Clock::now();
    const std::vector<float> hidden =
        runDecoderStep(audioEmbed, encoderOutput, encoderMask, cache, hiddenBacking, dModel, *decoderStep, logger);
    std::optional<std::vector<float>> neutralHidden;
    if (neutral) {
      neutralHidden = runDecoderStep(audioEmbed, neutral->first, neutral->second, *neutralCache, *neutralBacking,
                                     dModel, *decoderStep, logger);
    }
    decoderNanos += nanosSince(timer);

    timer = Clock::now();
    std::optional<std::span<const float>> neutralSpan;
    if (neutralHidden) neutralSpan = std::span<const float>(*neutralHidden);
    // The flag tells the sampler whether the step is still below minFrames.
    std::vector<std::int32_t> codes = sampler.sample(hidden, neutralSpan, step < options.minFrames, options, rng);
    samplerNanos += nanosSince(timer);

    // EOS in any codebook ends the chunk, but only once minFrames steps have run. The frame
    // holding EOS is not kept.
    if (step >= options.minFrames && std::find(codes.begin(), codes.end(), config.audioEosId) != codes.end()) {
      logger.info("EOS at step " + std::to_string(step));
      frames.finishedOnEos = true;
      break;
    }
    // These codes become the input embedding for the next step.
    lastCodes = codes;
    kept.push_back(std::move(codes));
  }
  // No frames are left when maxSteps is 0, when the cache is already full before the first step,
  // or when EOS comes at step 0 with minFrames at 0.
  if (kept.empty()) throw MagpieError::inferenceFailed("synthesize", "no audio frames generated");

  frames.numFrames = static_cast<int>(kept.size());
  frames.arLoopSeconds = secondsSince(loopStart);
  const double decoderMs = static_cast<double>(decoderNanos) / 1e6;
  const double samplerMs = static_cast<double>(samplerNanos) / 1e6;
  // The guard avoids dividing by zero seconds; count is at least 1 because empty output threw
  // above.
  if (frames.arLoopSeconds > 0) {
    const double count = frames.numFrames;
    logger.info("AR loop: " + std::to_string(frames.numFrames) + " frames in " + format("%.3f", frames.arLoopSeconds) +
                "s (" + format("%.1f", count / frames.arLoopSeconds) + " fps) decoder=" + format("%.0f", decoderMs) +
                "ms (" + format("%.1f", decoderMs / count) + "ms/step) sampler=" + format("%.0f", samplerMs) + "ms (" +
                format("%.1f", samplerMs / count) + "ms/step)");
  }
  // Transposes frames from [frame][codebook] to [codebook][frame], so kept [[a, b], [c, d]]
  // becomes rows [[a, c], [b, d]].
  frames.codebookRows.assign(numCodebooks, std::vector<std::int32_t>(kept.size()));
  for (std::size_t f = 0; f < kept.size(); ++f) {
    for (std::size_t k = 0; k < numCodebooks; ++k) frames.codebookRows[k][f] = kept[f][k];
  }
  // The nanosecond totals cover only the model and sampler calls, unlike arLoopSeconds, which also
  // includes embedding and bookkeeping.
  frames.decoderStepSeconds = static_cast<double>(decoderNanos) / 1e9;
  frames.samplerSeconds = static_cast<double>(samplerNanos) / 1e9;
  return frames;
}

}  // namespace VoxLattice::MagpieFrameGenerator
