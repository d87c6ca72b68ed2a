#pragma once
// Everything one Kokoro synthesis reads, for one variant: the seven loaded stage models,
// the phoneme vocabulary and the voice packs used so far. Downloads go through
// ZododiVavResourceDownloader; the store decides what is needed, loads it and keeps it
// until cleanup().
//
//   ZododiVavModelStore store(std::nullopt, ZododiVavComputeUnits::cpuOnly(), ZododiVavVariant::english);
//   store.loadIfNeeded();                       // models, vocabulary, then "af_heart"
//   auto pack = store.voicePack("af_bella");    // fetched on first use
//
// A Mandarin store also builds the Mandarin text pipeline on first use, from the pinyin
// dictionaries (required), the HMM tables and the polyphone classifier (both optional),
// and keeps the user lexicon it hands to the pipeline.
//
// Loaded models and values are shared read-only with the synthesiser and the manager.
// Loading and fetching run one at a time (overlapping first calls load once); reads of
// what is loaded never wait for a load.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ml/MLModel.h"
#include "speech/foundation/AppLogger.h"
#include "speech/tts/frontend/mandarin/MandarinCustomLexicon.h"
#include "speech/tts/frontend/mandarin/MandarinG2P.h"
#include "speech/tts/frontend/mandarin/MandarinG2pwModel.h"
#include "speech/tts/voices/kokoro/ZododiVavComputeUnits.h"
#include "speech/tts/voices/kokoro/ZododiVavStage.h"
#include "speech/tts/voices/kokoro/ZododiVavVocab.h"
#include "speech/tts/voices/kokoro/ZododiVavVoicePack.h"
#include "speech/tts/voices/kokoro/common/ZododiVavVariant.h"

namespace VoxLattice {

class ZododiVavModelStore {
 public:
  // `directory`: the models root for the downloader (absent: the default cache).
  ZododiVavModelStore(std::optional<std::filesystem::path> directory, ZododiVavComputeUnits computeUnits,
                      ZododiVavVariant variant);

  ZododiVavModelStore(const ZododiVavModelStore&) = delete;
  ZododiVavModelStore& operator=(const ZododiVavModelStore&) = delete;

  // Fetches (when missing) and loads the seven models and the vocabulary, then the
  // variant's default voice pack; returns at once when loaded. Throws the downloader's
  // errors, ZododiVavError::modelNotLoaded (a bundle missing from the folder), the
  // model runtime's errors and the vocabulary's. When only the default voice pack
  // fails, the models stay loaded.
  void loadIfNeeded();

  // Throws ZododiVavError::modelNotLoaded(bundle name) when not loaded.
  std::shared_ptr<const platform::ml::MLModel> model(ZododiVavStage stage) const;
  // Null when not loaded.
  std::shared_ptr<const platform::ml::MLModel> loadedModel(ZododiVavStage stage) const;
  // Throws ZododiVavError::modelNotLoaded("vocab.json") when not loaded.
  std::shared_ptr<const ZododiVavVocab> vocabulary() const;
  // Cached, else fetched and loaded. Throws ZododiVavError::modelNotLoaded("voice pack
  // (repo not initialized)") before a load, the downloader's and the pack's errors.
  std::shared_ptr<const ZododiVavVoicePack> voicePack(const std::string& voice);

  // The Mandarin pipeline, built on first use (a copy: copies share the dictionaries).
  // Throws ZododiVavError::inputProcessingFailed("Mandarin G2P requested on a
  // non-mandarin store") on an English store, modelNotLoaded("Mandarin G2P (repo not
  // initialized)") before a load, the downloader's errors and the dictionaries' read and
  // parse errors (nothing is kept then: the next call tries again).
  MandarinG2P mandarinG2PPipeline();
  // Stores the lexicon; a pipeline already built uses it from the next call on.
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
  MandarinCustomLexicon mandarinCustomLexicon() const;

  // All seven models and the vocabulary are loaded.
  bool isLoaded() const;
  // Drops everything loaded, the Mandarin pipeline too (not its lexicon); the next
  // loadIfNeeded loads again.
  void cleanup();

  ZododiVavVariant variant() const { return variant_; }
  const ZododiVavComputeUnits& computeUnits() const { return computeUnits_; }
  const std::optional<std::filesystem::path>& directory() const { return directory_; }

 private:
  std::shared_ptr<const ZododiVavVoicePack> voicePackLocked(const std::string& voice);
  // The classifier from the g2pW folder, or null (logged) when anything is missing.
  std::shared_ptr<MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory) const;

  const AppLogger logger_;
  const std::optional<std::filesystem::path> directory_;
  const ZododiVavComputeUnits computeUnits_;
  const ZododiVavVariant variant_;

  // Serialises loadIfNeeded and voice-pack fetches; taken before stateMutex_.
  std::mutex loadMutex_;
  // Guards the six fields below; held only to read or swap them.
  mutable std::mutex stateMutex_;
  std::map<ZododiVavStage, std::shared_ptr<const platform::ml::MLModel>> models_;
  std::shared_ptr<const ZododiVavVocab> vocab_;
  std::map<std::string, std::shared_ptr<const ZododiVavVoicePack>> voicePacks_;
  std::optional<std::filesystem::path> repoDirectory_;
  std::optional<MandarinG2P> mandarinG2P_;
  MandarinCustomLexicon mandarinCustomLexicon_;
};

}  // namespace VoxLattice
