/*
 * Runs Magpie synthesis end to end: frame generation per chunk, nanocodec decoding, pauses between
 * chunks and optional peak normalisation. A text of one chunk, and ready-made token ids, go
 * through synthesizeTokenized, which decodes on the calling thread. A longer text is pipelined:
 * each chunk's codec decode starts as an async task and is collected only after the next chunk's
 * task has started, so a decode overlaps the following chunk's frame generation. Decoded chunks
 * land in slots indexed by chunk number and are joined with silence once every task is done.
 */
#include "speech/tts/magpie/MagpieSynthesizer.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <optional>

#include "speech/tts/magpie/MagpieChunker.h"
#include "speech/tts/magpie/MagpieConstants.h"
#include "speech/tts/magpie/MagpieNanocodec.h"
#include "speech/tts/magpie/internal/MagpieFrameGenerator.h"

namespace VoxLattice {

namespace {
using Clock = std::chrono::steady_clock;

// What one async codec decode hands back; chunkIndex picks the result slot it fills.
struct NanocodecJobResult {
  int chunkIndex = 0;
  std::vector<float> samples;
  double seconds = 0;
};

// The model is held by the task, so unloading the store never frees it under a decode.
std::future<NanocodecJobResult> startNanoChunkTask(std::shared_ptr<const platform::ml::MLModel> model, int numCodebooks,
                                                   std::vector<std::vector<std::int32_t>> rows, int chunkIndex) {
  // The model, rows and index are moved into the lambda, so the task owns its inputs after the
  // caller's frames are gone.
  return std::async(std::launch::async, [model = std::move(model), numCodebooks, rows = std::move(rows), chunkIndex] {
    const MagpieNanocodec codec(model, numCodebooks, MagpieConstants::codecSamplesPerFrame);
    const auto start = Clock::now();
    NanocodecJobResult result;
    result.chunkIndex = chunkIndex;
    result.samples = codec.decode(rows);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
  });
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), i.e. code points: "né" is 3
  // bytes but counts as 2.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}
}  // namespace

MagpieSynthesizer::MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store,
                                     std::shared_ptr<MagpieTokenizer> tokenizer)
    : store_(std::move(store)), tokenizer_(std::move(tokenizer)) {}

void MagpieSynthesizer::peakNormalize(std::vector<float>& samples) {
  float peak = 0.0f;
  for (const float s : samples) peak = std::max(peak, std::fabs(s));
  // Checked after the scan; an empty or all-zero buffer keeps its samples, so there is no division
  // by zero.
  if (samples.empty() || !(peak > 0.0f)) return;
  // Example: peak 0.2 gives gain 0.9 / 0.2 = 4.5, so -0.2 becomes -0.9 and 0.1 becomes 0.45.
  const float gain = MagpieConstants::peakTarget / peak;
  for (float& s : samples) s *= gain;
}

MagpieSynthesisResult MagpieSynthesizer::synthesizeTokenized(const MagpieTokenizedText& tokenized,
                                                             MagpieSpeaker speaker,
                                                             const MagpieSynthesisOptions& options) const {
  const MagpieChunkFrames frames =
      MagpieFrameGenerator::synthesizeFrames(*store_, tokenized, speaker, options, logger_);
  const auto model = store_->nanocodecDecoder();
  const auto constants = store_->constants();
  const MagpieNanocodec codec(model, static_cast<int>(constants->config.numCodebooks),
                              MagpieConstants::codecSamplesPerFrame);
  const auto start = Clock::now();
  MagpieSynthesisResult result;
  // Decodes on the calling thread; only the multi-chunk path uses async tasks.
  result.samples = codec.decode(frames.codebookRows);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  char ms[32];
  // %.0f rounds, so 0.0126 s is logged as "13ms".
  std::snprintf(ms, sizeof ms, "%.0f", seconds * 1000.0);
  logger_.info(std::string("nanocodec done in ") + ms + "ms");
  // Normalised after the timer stops, so the nanocodec time excludes it.
  if (options.peakNormalize) peakNormalize(result.samples);
  result.sampleRate = MagpieConstants::audioSampleRate;
  result.codeCount = frames.numFrames;
  result.finishedOnEos = frames.finishedOnEos;
  result.timings = {frames.textEncoderSeconds, frames.prefillSeconds, frames.arLoopSeconds,
                    frames.decoderStepSeconds, frames.samplerSeconds, seconds};
  return result;
}

MagpieSynthesisResult MagpieSynthesizer::synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                                    const MagpieSynthesisOptions& options) const {
  return synthesizeTokenized(tokenizer_->pad(phonemes), speaker, options);
}

MagpieSynthesisResult MagpieSynthesizer::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                    MagpieLanguage language,
                                                    const MagpieSynthesisOptions& options) const {
  const std::vector<MagpieTextChunk> chunks = MagpieChunker::chunk(text, language);
  logger_.info("Chunker produced " + std::to_string(chunks.size()) + " chunk(s) from " +
               std::to_string(characterCount(text)) + "-char input (lang=" + std::string(rawValue(language)) + ")");
  // Zero or one chunk tokenizes the whole original text rather than the chunk text, and keeps the
  // caller's peakNormalize setting.
  if (chunks.size() <= 1) return synthesizeTokenized(tokenizer_->tokenize(text, language, options), speaker, options);

  const auto model = store_->nanocodecDecoder();
  const auto constants = store_->constants();
  const int numCodebooks = static_cast<int>(constants->config.numCodebooks);
  MagpieSynthesisOptions chunkOptions = options;
  // Chunks run with peakNormalize off; the joined audio is normalised once at the end, keeping the
  // chunks' relative levels.
  chunkOptions.peakNormalize = false;
  const std::size_t n = chunks.size();
  std::vector<std::vector<float>> results(n);
  MagpieSynthesisResult result;
  MagpieSynthesisTimings& sums = result.timings;
  // Holds at most one in-flight decode between iterations; together with the task just started, at
  // most two run at once.
  std::optional<std::future<NanocodecJobResult>> pending;
  // get() rethrows a failed decode's exception inside the loop, where the catch below handles it.
  const auto collect = [&](std::future<NanocodecJobResult>& task) {
    NanocodecJobResult done = task.get();
    results[static_cast<std::size_t>(done.chunkIndex)] = std::move(done.samples);
    sums.nanocodecSeconds += done.seconds;
  };
  try {
    for (std::size_t j = 0; j < n; ++j) {
      const MagpieTextChunk& chunk = chunks[j];
      logger_.info("Synthesizing chunk " + std::to_string(j + 1) + "/" + std::to_string(n) + " (" +
                   std::to_string(characterCount(chunk.text)) + " chars, est " + std::to_string(chunk.estimatedCodes) +
                   " codes)");
      const MagpieChunkFrames frames = MagpieFrameGenerator::synthesizeFrames(
          *store_, tokenizer_->tokenize(chunk.text, language, chunkOptions), speaker, chunkOptions, logger_);
      result.codeCount += frames.numFrames;
      // frames is const, so its rows are copied into the task's argument.
      auto task = startNanoChunkTask(model, numCodebooks, frames.codebookRows, static_cast<int>(j));
      if (pending) {
        // The new task is stored in pending before the old one is collected, so if get() throws
        // the catch still waits on the newer task.
        auto previous = std::move(*pending);
        pending = std::move(task);
        collect(previous);
      } else {
        pending = std::move(task);
      }
      sums.textEncoderSeconds += frames.textEncoderSeconds;
      sums.prefillSeconds += frames.prefillSeconds;
      sums.arLoopSeconds += frames.arLoopSeconds;
      sums.decoderStepSeconds += frames.decoderStepSeconds;
      sums.samplerSeconds += frames.samplerSeconds;
      // finishedOnEos reports only the last chunk; its decode is collected at once because no
      // later chunk will overlap it.
      if (j + 1 == n) {
        result.finishedOnEos = frames.finishedOnEos;
        auto last = std::move(*pending);
        pending.reset();
        collect(last);
      }
    }
  } catch (...) {
    if (pending && pending->valid()) pending->wait();  // no decode outlives the call
    throw;
  }

  // Slots are joined in chunk order, whichever task finished first.
  for (std::size_t j = 0; j < n; ++j) {
    result.samples.insert(result.samples.end(), results[j].begin(), results[j].end());
    if (j + 1 < n) {
      // Widened to 64 bits before multiplying; a 250 ms pause gives 250 × 22050 / 1000 = 5512
      // samples, the half sample dropped.
      const auto silence = static_cast<std::size_t>(static_cast<std::int64_t>(chunks[j].pauseAfterMs) *
                                                    MagpieConstants::audioSampleRate / 1000);
      result.samples.insert(result.samples.end(), silence, 0.0f);
    }
  }
  if (options.peakNormalize) peakNormalize(result.samples);
  result.sampleRate = MagpieConstants::audioSampleRate;
  return result;
}

void MagpieSynthesizer::warmup() const {
  MagpieSynthesisOptions options;
  options.temperature = 1.0f;
  options.topK = 1;
  options.maxSteps = 16;
  // minFrames above maxSteps keeps the end code from ending the loop early, so all 16 steps run
  // unless the cache fills.
  options.minFrames = 32;
  options.cfgScale = 1.0f;
  // A fixed seed keeps warmup off the system random source.
  options.seed = 0;
  options.peakNormalize = false;
  options.allowIpaOverride = false;
  const MagpieTokenizedText tokenized = tokenizer_->tokenize(".", MagpieLanguage::english, options);
  const MagpieChunkFrames frames =
      MagpieFrameGenerator::synthesizeFrames(*store_, tokenized, MagpieSpeaker::john, options, logger_);
  const auto constants = store_->constants();
  const MagpieNanocodec codec(store_->nanocodecDecoder(), static_cast<int>(constants->config.numCodebooks),
                              MagpieConstants::codecSamplesPerFrame);
  (void)codec.decode(frames.codebookRows);
  logger_.info("Warmup complete (text_encoder + prefill + decoder_step + nanocodec)");
}

}  // namespace VoxLattice
