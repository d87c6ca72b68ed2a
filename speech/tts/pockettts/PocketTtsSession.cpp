/*
 * Drives an incremental session on one jthread. The thread takes text pieces from the input
 * channel and splits each into chunks. For each chunk it conditions a fresh copy of the voice
 * cache on the chunk's tokens, then pushes one frame per flow-LM step onto the frame channel until
 * EOS or the chunk's frame budget. Channels and State sit behind shared_ptr, so the worker and the
 * frames' termination callback hold them apart from the session object. An exception on the worker
 * ends the frames with that error; otherwise they end without one.
 */
#include "speech/tts/pockettts/PocketTtsSession.h"

#include "speech/foundation/AppLogger.h"
#include "speech/tts/pockettts/PocketTtsConstants.h"
#include "speech/tts/pockettts/PocketTtsTextProcessing.h"
#include "speech/tts/pockettts/internal/UnicodeText.h"

namespace VoxLattice {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsSession");
  return instance;
}

}  // namespace

// Held by shared_ptr so the worker lambda keeps it alive; after the constructor only the
// generation thread calls into it.
struct PocketTtsSession::State {
  Parts parts;
  SeededRNG rng;
  platform::ml::MLMultiArray bosEmb;

  // Members initialize in declaration order, so rng and bosEmb read parts only after it has been
  // moved in; putting them before parts would read it unset.
  explicit State(Parts p)
      : parts(std::move(p)), rng(parts.seed), bosEmb(PocketTtsSynthesizer::createBosEmbedding(parts.bosEmb)) {}

  // False when the generation was asked to stop.
  void generateChunk(const std::stop_token& stop, FrameChannel& out, const PocketTtsTextProcessing::TextChunk& chunk,
                     int chunkIndex, int chunkCount, int utteranceIndex) {
    const auto normalized = PocketTtsTextProcessing::normalizeText(chunk.text, chunk.isMidSentence, parts.language);
    logger().info("Session chunk " + std::to_string(chunkIndex) + ": '" + normalized.text + "'");
    const std::vector<int> ids = parts.constants->tokenizer.encode(normalized.text);
    // runCondStep and runFlowLMStep overwrite this cache, so each chunk gets its own copy and the
    // snapshot stays the voice alone.
    PocketTtsSynthesizer::KVCacheState cache = PocketTtsSynthesizer::cloneKVCacheState(parts.voiceKVSnapshot);
    for (const std::vector<float>& row : PocketTtsSynthesizer::embedTokens(ids, *parts.constants)) {
      PocketTtsSynthesizer::runCondStep(
          PocketTtsSynthesizer::createConditioningToken(row, 0, PocketTtsConstants::embeddingDim), cache,
          *parts.condModel, parts.condLayerKeys);
    }
    // Budget from the chunk's raw text, e.g. 2 words give (2 + 2) * 12.5 = 50 steps at most.
    const int maxFrames = PocketTtsSynthesizer::estimateMaxFrames(chunk.text);
    platform::ml::MLMultiArray sequence = PocketTtsSynthesizer::createNaNSequence();
    std::optional<int> eosStep;
    for (int step = 0; step < maxFrames; ++step) {
      // Returning leaves the frames open; generateLoop breaks out and finishes them.
      if (stop.stop_requested()) return;
      const auto result =
          PocketTtsSynthesizer::runFlowLMStep(sequence, bosEmb, cache, *parts.stepModel, parts.flowlmLayerKeys);
      if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
        eosStep = step;
        logger().info("Session chunk " + std::to_string(chunkIndex) + " EOS at step " + std::to_string(step));
      }
      // Frames keep coming for framesAfterEos plus extraFramesAfterDetection steps after the first
      // crossing; the step that reaches that limit has run the model but yields no frame.
      if (eosStep && step >= *eosStep + normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection) {
        return;
      }
      // rng and mimiState live in State, so noise and decoder state run on across chunks and
      // pieces.
      const std::vector<float> latent = PocketTtsSynthesizer::flowDecode(
          result.transformerOut, PocketTtsConstants::numLsdSteps, parts.temperature, *parts.flowModel, rng);
      std::vector<float> samples =
          PocketTtsSynthesizer::runMimiDecoder(latent, parts.mimiState, *parts.mimiModel, parts.mimiKeys);
      out.push({std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
      sequence = PocketTtsSynthesizer::createSequenceFromLatent(latent);
    }
  }

  void generateLoop(const std::stop_token& stop, platform::concurrency::Channel<std::string>& text, FrameChannel& out) {
    int utterance = 0;
    try {
      while (auto piece = text.next()) {
        if (stop.stop_requested()) break;
        const std::string clean(internal::trimWhiteSpace(*piece));
        // Skipped before ++utterance, so whitespace-only pieces use no utterance index.
        if (clean.empty()) continue;
        const auto chunks = PocketTtsTextProcessing::chunkTextWithMetadata(
            clean, parts.constants->tokenizer, PocketTtsConstants::maxTokensPerChunk, parts.language);
        logger().info("Session enqueued '" + clean + "', " + std::to_string(chunks.size()) + " chunk(s)");
        const auto count = static_cast<int>(chunks.size());
        for (int i = 0; i < count; ++i) {
          if (stop.stop_requested()) break;
          generateChunk(stop, out, chunks[static_cast<std::size_t>(i)], i, count, utterance);
        }
        ++utterance;
      }
    } catch (...) {
      out.finish(std::current_exception());
      return;
    }
    out.finish();
  }
};

PocketTtsSession::PocketTtsSession(Parts parts)
    : text_(std::make_shared<platform::concurrency::Channel<std::string>>()),
      frames_(std::make_shared<FrameChannel>()),
      state_(std::make_shared<State>(std::move(parts))) {
  // The thread starts on this assignment, so text_, frames_ and state_ must already exist; the
  // lambda holds its own shared_ptr copies of them.
  worker_ = std::jthread([state = state_, text = text_, frames = frames_](const std::stop_token& stop) {
    state->generateLoop(stop, *text, *frames);
  });
  // However the frames end, the input ends and the generation is asked to stop; the
  // thread is joined by cancel() or the destructor, never from here (this may run on
  // the generation thread itself).
  frames_->onTermination([stop = worker_.get_stop_source(), text = text_]() mutable {
    stop.request_stop();
    text->finish();
  });
}

PocketTtsSession::~PocketTtsSession() { cancel(); }

void PocketTtsSession::enqueue(std::string text) { text_->push(std::move(text)); }

void PocketTtsSession::finish() { text_->finish(); }

// Stop is requested first so the worker quits at its next check; finishing the input lets a worker
// waiting for text see the end.
void PocketTtsSession::cancel() {
  worker_.request_stop();
  text_->finish();
  // joinable() is false after the first join, so a second cancel does not join again; the
  // thread-id test skips joining when cancel runs on the worker itself, which cannot join itself.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

}  // namespace VoxLattice
