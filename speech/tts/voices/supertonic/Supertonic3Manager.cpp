/*
 * Owns the Supertonic-3 model store and synthesizer behind a mutex and turns text into one joined
 * waveform. initialize loads the store and the unicode indexer and publishes both; synthesize
 * snapshots them, splits the text into chunks that fit the language limit and the encoder, infers
 * each chunk with one random source, and joins the results with silence; cleanup unloads and drops
 * them. synthesize needs a successful initialize first, else it throws notInitialized.
 */
#include "speech/tts/voices/supertonic/Supertonic3Manager.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "speech/tts/voices/supertonic/Supertonic3Error.h"
#include "speech/tts/voices/supertonic/Supertonic3TextChunker.h"

namespace VoxLattice {
namespace {

// Reads the indexer file whole and requires a JSON array of integers that fit int64; unsigned
// values above INT64_MAX are refused, and parser errors are rethrown as indexer load errors.
std::vector<std::int64_t> readIndexer(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Supertonic3Error::unicodeIndexerLoadFailed("cannot read " + path.string());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const nlohmann::json json = nlohmann::json::parse(text);
    if (!json.is_array()) throw Supertonic3Error::unicodeIndexerLoadFailed("not a JSON array");
    std::vector<std::int64_t> table;
    table.reserve(json.size());
    for (const nlohmann::json& value : json) {
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        throw Supertonic3Error::unicodeIndexerLoadFailed("entry " + std::to_string(table.size()) +
                                                         " is not a 64-bit integer");
      }
      table.push_back(value.get<std::int64_t>());
    }
    return table;
  } catch (const nlohmann::json::exception& error) {
    throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
  }
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<std::filesystem::path> directory,
                                       platform::ml::MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

// Any failure in initialize propagates, so no manager is returned half-loaded.
std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(
    std::optional<std::filesystem::path> cacheDirectory, platform::ml::MLComputeUnits computeUnits) {
  auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits);
  manager->initialize();
  return manager;
}

bool Supertonic3Manager::isAvailable() const {
  const std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

void Supertonic3Manager::initialize() {
  {
    const std::lock_guard lock(mutex_);
    // Already initialized: a further call does nothing.
    if (synthesizer_) return;
  }
  // Loading runs without the lock held, so isAvailable and synthesize are not blocked while the
  // files load.
  auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_);
  store->loadIfNeeded();
  const std::filesystem::path indexerPath = store->unicodeIndexerURL();
  auto synthesizer =
      std::make_shared<const Supertonic3Synthesizer>(store, Supertonic3UnicodeProcessor(readIndexer(indexerPath)));
  {
    const std::lock_guard lock(mutex_);
    store_ = std::move(store);
    synthesizer_ = std::move(synthesizer);
  }
  logger_.info("Supertonic-3 ready (compute units: " + std::string(platform::ml::computeUnitsName(computeUnits_)) +
               ")");
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, int totalSteps,
                                                          float speed, float silenceDuration,
                                                          const Supertonic3LatentSampler::RandomSource& rng) const {
  std::shared_ptr<Supertonic3ModelStore> store;
  std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
  {
    // The copies taken under the lock keep both objects alive for this call even if cleanup resets
    // the members meanwhile.
    const std::lock_guard lock(mutex_);
    store = store_;
    synthesizer = synthesizer_;
  }
  if (!synthesizer) throw Supertonic3Error::notInitialized();

  std::vector<std::string> chunks;
  for (const std::string& chunk : Supertonic3TextChunker::chunk(text, Supertonic3Constants::maxChunkLength(language))) {
    // The encoder takes 128 scalars: a chunk whose cleaned form is longer is cut further.
    for (std::string& piece : Supertonic3TextChunker::fitToEncoder(chunk, language)) chunks.push_back(std::move(piece));
  }
  // Text that yields no chunks is refused before any inference.
  if (chunks.empty()) throw Supertonic3Error::emptyText();

  const int sampleRate = store->config().ae.sampleRate;
  const double silenceSamples = static_cast<double>(silenceDuration) * sampleRate;
  // The silence length must be finite and fit 32 bits: NaN or infinity is refused, while a
  // negative duration becomes no silence.
  if (!std::isfinite(silenceSamples) || silenceSamples > std::numeric_limits<std::int32_t>::max()) {
    char value[32];
    std::snprintf(value, sizeof value, "%g", static_cast<double>(silenceDuration));
    throw Supertonic3Error::inferenceFailed("synthesis", std::string("silence of ") + value + " s is not usable");
  }
  const size_t silence = silenceSamples > 0 ? static_cast<size_t>(silenceSamples) : 0;

  // Each random draw sequence continues across chunks when a source is given.
  Supertonic3LatentSampler::RandomSource source = rng ? rng : Supertonic3LatentSampler::systemRandom();
  Result result;
  for (size_t i = 0; i < chunks.size(); ++i) {
    Supertonic3Synthesizer::Result chunk = synthesizer->infer(chunks[i], language, style, totalSteps, speed, source);
    // Silence goes only between chunks: three chunks at 0.3 s and 44,100 Hz gain 2 × 13,230 zero
    // samples.
    if (i > 0) result.samples.insert(result.samples.end(), silence, 0.0f);
    result.samples.insert(result.samples.end(), chunk.samples.begin(), chunk.samples.end());
  }
  // What the joined samples last (each chunk reports its own samples likewise).
  result.duration = static_cast<float>(static_cast<double>(result.samples.size()) / sampleRate);
  return result;
}

void Supertonic3Manager::cleanup() {
  const std::lock_guard lock(mutex_);
  // The store is unloaded before both pointers are dropped; a synthesize already running keeps its
  // own copies.
  if (store_) store_->unload();
  store_.reset();
  synthesizer_.reset();
}

}  // namespace VoxLattice
