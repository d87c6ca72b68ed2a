#pragma once
// Owns what the Magpie voice loads from disk: the text encoder, the optional decoder
// prefill, the decoder step and a codec variant (by preferred precision with a fixed
// fallback order, then the legacy codec), the constants bundle and the local
// transformer weights. Makes sure the repository and the tokenizer files of the
// preferred languages are on disk first.
//
//   MagpieModelStore store(std::nullopt, MLComputeUnits::all, {MagpieLanguage::english},
//                          MagpieNanocodecPrecision::fp16);
//   store.loadIfNeeded();
//   auto step = store.decoderStep();   // shared: stays valid after unload()
//
// Calls may come from any thread; a load runs one at a time and is all or nothing.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/foundation/AppLogger.h"
#include "speech/tts/magpie/MagpieConstantsBundle.h"
#include "speech/tts/magpie/MagpieLanguage.h"
#include "speech/tts/magpie/MagpieLocalTransformerWeights.h"
#include "speech/tts/magpie/MagpieNanocodecPrecision.h"

namespace VoxLattice {

class MagpieModelStore {
 public:
  using Model = std::shared_ptr<const platform::ml::MLModel>;

  // directory: the parent of the "magpie-tts" folder; absent means ~/.cache/voxlattice/Models.
  MagpieModelStore(std::optional<std::filesystem::path> directory, platform::ml::MLComputeUnits computeUnits,
                   std::vector<MagpieLanguage> preferredLanguages, MagpieNanocodecPrecision nanocodecPrecision);

  // Returns at once when loaded. Otherwise ensures the files (the downloader's errors
  // pass through) and loads everything; nothing is kept unless every step succeeds.
  // Throws MagpieError modelFileNotFound / corruptedModel for a required model, and the
  // constants and weight loaders' errors.
  void loadIfNeeded();

  // Each its object, or MagpieError::notInitialized.
  Model textEncoder() const;
  Model decoderStep() const;
  Model nanocodecDecoder() const;
  Model decoderPrefill() const;
  bool hasDecoderPrefill() const;
  std::shared_ptr<const MagpieConstantsBundle> constants() const;
  std::shared_ptr<const MagpieLocalTransformerWeights> localTransformer() const;
  // Known once a load has ensured the files (kept by unload()).
  std::filesystem::path repoDir() const;

  // Drops the models, constants and weights; callers holding them keep their copies.
  void unload();

 private:
  struct Loaded {
    Model textEncoder;
    Model decoderPrefill;
    Model decoderStep;
    Model nanocodecDecoder;
    std::shared_ptr<const MagpieConstantsBundle> constants;
    std::shared_ptr<const MagpieLocalTransformerWeights> weights;
  };

  Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName, platform::ml::MLComputeUnits units,
                  bool required) const;
  Loaded load(const std::filesystem::path& repoDir) const;

  const AppLogger logger_{"MagpieModelStore"};
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::MLComputeUnits computeUnits_;
  const std::vector<MagpieLanguage> preferredLanguages_;
  const MagpieNanocodecPrecision nanocodecPrecision_;

  std::mutex loadMutex_;  // one load at a time; a second caller finds the first one's result
  mutable std::mutex mutex_;
  std::optional<Loaded> loaded_;
  std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace VoxLattice
