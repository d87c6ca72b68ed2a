/*
 * Maps each model repository, and an optional variant string, to the set of file names that
 * repository must provide, built from name constants declared with the namespaces. Fixed sets are
 * function-local statics, built once on first call and returned by reference. Sets that depend on
 * a precision, token bucket or variant are built per call and returned by value.
 * `getRequiredModelNames` dispatches on `Repo` to these per-family functions. The Sortformer and
 * LS-EEND sections also derive bundle file names from their enums.
 */
#include "speech/foundation/ModelNames.h"

#include <cassert>
#include <cstddef>
#include <initializer_list>

namespace VoxLattice::ModelNames {
namespace {

// `std::set` sorts the names and collapses repeats, so a constant listed twice yields one entry.
std::set<std::string> makeSet(std::initializer_list<std::string_view> names) {
  std::set<std::string> result;
  for (std::string_view name : names) result.emplace(name);
  return result;
}

// `base` is taken by value, so uniting with a static set copies it and leaves the cached set
// unchanged.
std::set<std::string> unite(std::set<std::string> base, std::initializer_list<std::string_view> more) {
  for (std::string_view name : more) base.emplace(name);
  return base;
}

}  // namespace

namespace ASR {
const std::set<std::string>& requiredModels() {
  // The static is initialized once, even when several threads make the first call together, and
  // every later call returns the same set.
  static const auto names = makeSet({preprocessorFile, encoderFile, decoderFile, jointFile});
  return names;
}
// The fused set lists the preprocessor, decoder and joint files but no encoder file.
const std::set<std::string>& requiredModelsFused() {
  static const auto names = makeSet({preprocessorFile, decoderFile, jointFile});
  return names;
}
// Built per call, because the encoder file name depends on the precision passed to
// `encoderFileName`.
std::set<std::string> requiredModelsV3(ParakeetEncoderPrecision precision) {
  return makeSet({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}
// The repository is ignored, so every repository gets the same vocabulary file.
std::string_view vocabulary(Repo /*repo*/) { return vocabularyFile; }
}  // namespace ASR

namespace CTC {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({melSpectrogramPath, audioEncoderPath});
  return names;
}
}  // namespace CTC

namespace CTCZhCn {
const std::set<std::string>& requiredModels() {
  // Both the encoder file and its fp32 counterpart are required.
  static const auto names = makeSet({preprocessorFile, encoderFile, encoderFp32File, decoderFile});
  return names;
}
}  // namespace CTCZhCn

namespace TDTJa {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({preprocessorFile, encoderFile, decoderFile, jointFile});
  return names;
}
}  // namespace TDTJa

namespace VAD {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({sileroVadFile});
  return names;
}
}  // namespace VAD

namespace ParakeetEOU {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({encoderFile, decoderFile, jointFile, vocab});
  return names;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({preprocessorFile, encoderInt8File, decoderFile, jointFile, tokenizer, metadata});
  return names;
}
}  // namespace NemotronStreaming

namespace Qwen3ASR {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({audioEncoderFile, embeddingFile, decoderStatefulFile});
  return names;
}
const std::set<std::string>& requiredModelsFull() {
  // `getRequiredModelNames` uses this set for both Qwen3 repositories. It holds `embeddingsFile`,
  // where `requiredModels` holds `embeddingFile`.
  static const auto names = makeSet({audioEncoderFile, decoderStatefulFile, embeddingsFile});
  return names;
}
}  // namespace Qwen3ASR

namespace CohereTranscribe {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
  return names;
}
const std::set<std::string>& requiredModelsLegacy() {
  // The legacy set differs only in its decoder file. `getRequiredModelNames` picks the V2 set
  // above.
  static const auto names = makeSet({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
  return names;
}
}  // namespace CohereTranscribe

namespace Diarizer {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({segmentationFile, embeddingFile});
  return names;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
  return names;
}
}  // namespace OfflineDiarizer

namespace G2P {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({encoderFile, decoderFile, vocabularyFile});
  return names;
}
}  // namespace G2P

namespace MultilingualG2P {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({encoderFile, decoderFile});
  return names;
}
}  // namespace MultilingualG2P

namespace ZododiVav {
namespace {
std::set<std::string> coreMLModels() {
  // Copies the `requiredCoreMLModels` range into a set, so the voice files can be added by
  // `unite`.
  return std::set<std::string>(requiredCoreMLModels.begin(), requiredCoreMLModels.end());
}
}  // namespace
// The Chinese variant below adds its own voice file and the g2pw model in place of the default
// voice.
std::set<std::string> requiredModels() { return unite(coreMLModels(), {vocab, defaultVoiceFile}); }
std::set<std::string> requiredModelsZh() { return unite(coreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh}); }
}  // namespace ZododiVav

namespace PocketTTS {
std::string_view flowlmStepFileFor(PocketTtsPrecision precision) {
  // Only int8 selects the V2 step file; every other precision uses the original one.
  return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : flowlmStepFile;
}
std::set<std::string> requiredModels(PocketTtsPrecision precision) {
  return makeSet({condStepFile, flowlmStepFileFor(precision), flowDecoderFile, mimiDecoderFile, constantsBinDir});
}
const std::set<std::string>& requiredModels() {
  // The no-argument overload caches the fp16 set once.
  static const auto names = requiredModels(PocketTtsPrecision::fp16);
  return names;
}
}  // namespace PocketTTS

namespace Magpie {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({textEncoderFile, decoderStepFile, nanocodecDecoderV3File, constantsDir});
  return names;
}
}  // namespace Magpie

namespace StyleTTS2 {
const std::set<std::string>& requiredModels() {
  static const auto names =
      makeSet({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
               fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
  return names;
}
const std::set<std::string>& allModels() {
  // This holds the required models plus the bert and sampler files of all three token buckets.
  static const auto names =
      unite(requiredModels(), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                               fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
  return names;
}
// Only 64, 128 and 256 are buckets. Any other count, such as 96, returns an empty set.
std::set<std::string> bucketModels(int tokenBucket) {
  switch (tokenBucket) {
    case 64: return makeSet({bertT64File, fusedDiffusionSamplerT64File});
    case 128: return makeSet({bertT128File, fusedDiffusionSamplerT128File});
    case 256: return makeSet({bertT256File, fusedDiffusionSamplerT256File});
    default: return {};
  }
}
}  // namespace StyleTTS2

namespace Supertonic3 {
const std::set<std::string>& requiredModels() {
  static const auto names = makeSet({textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile});
  return names;
}
const std::set<std::string>& requiredFiles() {
  static const auto names = unite(requiredModels(), {configFile, unicodeIndexerFile});
  return names;
}
}  // namespace Supertonic3

namespace Sortformer {
// `fileName` appends ".mlmodelc", so `balancedV2_1` gives "SortformerNvidiaLow_v2.1.mlmodelc".
std::string_view name(Variant variant) {
  switch (variant) {
    case Variant::fastV2: return "Sortformer_v2";
    case Variant::fastV2_1: return "Sortformer_v2.1";
    case Variant::balancedV2: return "SortformerNvidiaLow_v2";
    case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1";
    case Variant::highContextV2: return "SortformerNvidiaHigh_v2";
    case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
  }
  // Reached only for a value cast from outside the enumeration. With asserts disabled it returns
  // an empty name.
  assert(false && "Sortformer variant outside the enumeration");
  return {};
}
std::string fileName(Variant variant) { return std::string(name(variant)) + ".mlmodelc"; }

// Returns references to the configurations `SortformerConfig` provides for each variant.
const SortformerConfig& defaultConfiguration(Variant variant) {
  switch (variant) {
    case Variant::fastV2: return SortformerConfig::fastV2();
    case Variant::fastV2_1: return SortformerConfig::fastV2_1();
    case Variant::balancedV2: return SortformerConfig::balancedV2();
    case Variant::balancedV2_1: return SortformerConfig::balancedV2_1();
    case Variant::highContextV2: return SortformerConfig::highContextV2();
    case Variant::highContextV2_1: return SortformerConfig::highContextV2_1();
  }
  assert(false && "Sortformer variant outside the enumeration");
  return SortformerConfig::defaultConfig();
}

bool isCompatible(Variant variant, const SortformerConfig& config) {
  // Compatibility is judged by the variant's default configuration, not by the variant alone.
  return defaultConfiguration(variant).isCompatible(config);
}

const std::set<std::string>& requiredModels() {
  // The immediately invoked lambda gathers every variant's bundle file name once.
  static const auto names = [] {
    std::set<std::string> all;
    for (Variant variant : kAllVariants) all.insert(fileName(variant));
    return all;
  }();
  return names;
}

std::string bundle(Variant variant) { return fileName(variant); }

std::optional<std::string> bundle(const SortformerConfig& config) {
  // A configuration that names no model variant maps to no bundle.
  if (!config.modelVariant) return std::nullopt;
  return fileName(*config.modelVariant);
}
}  // namespace Sortformer

namespace LSEEND {
int rawValue(StepSize step) { return static_cast<int>(step); }

// Linear search over the known step sizes; a raw value matching none gives `nullopt`.
std::optional<StepSize> stepSizeFromRawValue(int raw) {
  for (StepSize step : kAllStepSizes) {
    if (rawValue(step) == raw) return step;
  }
  return std::nullopt;
}

std::string_view description(StepSize step) {
  static constexpr std::array<std::string_view, 5> kDescriptions = {"100ms", "200ms", "300ms", "400ms", "500ms"};
  // The table expects raw values 1 through 5. For example, a step with raw value 3 gives index 2
  // and "300ms".
  const int index = rawValue(step) - 1;
  assert(index >= 0 && index < 5 && "LS-EEND step outside the enumeration");
  return kDescriptions[static_cast<std::size_t>(index)];
}

std::string_view description(Variant variant) {
  switch (variant) {
    case Variant::ami: return "ls_eend_ami";
    case Variant::callhome: return "ls_eend_ch";
    case Variant::dihard2: return "ls_eend_dih2";
    case Variant::dihard3: return "ls_eend_dih3";
  }
  assert(false && "LS-EEND variant outside the enumeration");
  return {};
}
// The variant's name and description are the same string.
std::string_view name(Variant variant) { return description(variant); }

Repo repo(Variant variant) {
  switch (variant) {
    case Variant::ami: return Repo::lseendAmi;
    case Variant::callhome: return Repo::lseendCallHome;
    case Variant::dihard2: return Repo::lseendDihard2;
    case Variant::dihard3: return Repo::lseendDihard3;
  }
  assert(false && "LS-EEND variant outside the enumeration");
  return Repo::lseendDihard3;
}

std::string name(Variant variant, StepSize step) {
  // For example, `dihard3` with the step described as "100ms" gives "ls_eend_dih3_100ms".
  return std::string(description(variant)) + "_" + std::string(description(step));
}

std::string fileName(Variant variant, StepSize step) {
  // The step's description also names the folder, giving paths like
  // "100ms/ls_eend_dih3_100ms.mlmodelc".
  return std::string(description(step)) + "/" + name(variant, step) + ".mlmodelc";
}

std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }

std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }

const std::set<std::string>& requiredModels() {
  // Covers every combination of variant and step size, each as a path inside its step folder.
  static const auto names = [] {
    std::set<std::string> all;
    for (Variant variant : kAllVariants) {
      for (StepSize step : kAllStepSizes) all.insert(fileName(variant, step));
    }
    return all;
  }();
  return names;
}
}  // namespace LSEEND

// Comparing the optional variant with a string literal is false when the variant is absent, so an
// absent variant always takes each family's default branch.
std::set<std::string> getRequiredModelNames(Repo repo, std::optional<std::string_view> variant) {
  switch (repo) {
    case Repo::vad: return VAD::requiredModels();
    case Repo::parakeetV3:
      // Any variant other than "int4", including none, selects the int8 encoder.
      return ASR::requiredModelsV3(variant == "int4" ? ParakeetEncoderPrecision::int4 : ParakeetEncoderPrecision::int8);
    case Repo::parakeetV2: return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::parakeetCtcZhCn: return CTCZhCn::requiredModels();
    case Repo::parakeetJa: return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560:
    case Repo::nemotronStreaming160:
    case Repo::nemotronStreaming80: return NemotronStreaming::requiredModels();
    // Only "offline" selects the offline diarizer set, which adds the fbank and PLDA files.
    case Repo::diarizer: return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro:
      // The voices pass "g2p-only" here; it asks for nothing beyond the default set.
      return G2P::requiredModels();
    case Repo::zododiVav: return ZododiVav::requiredModels();
    case Repo::zododiVavZh: return ZododiVav::requiredModelsZh();
    case Repo::sortformer:
      // The variant is a complete bundle file name such as "Sortformer_v2.1.mlmodelc".
      if (variant) return {std::string(*variant)};
      return Sortformer::requiredModels();
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3:
      // The variant is a bundle path without its suffix, such as "100ms/ls_eend_ami_100ms".
      if (variant) return {std::string(*variant) + ".mlmodelc"};
      return LSEEND::requiredModels();
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::qwen3Asr:
    // Both Qwen3 repositories share one file set.
    case Repo::qwen3AsrInt8: return Qwen3ASR::requiredModelsFull();
    case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
    case Repo::magpieTts: return Magpie::requiredModels();
    case Repo::styletts2:
      // Only "all", "t64", "t128" and "t256" are recognized. Anything else, or no variant, gives
      // the base set.
      if (variant == "all") return StyleTTS2::allModels();
      if (variant == "t64") return StyleTTS2::bucketModels(64);
      if (variant == "t128") return StyleTTS2::bucketModels(128);
      if (variant == "t256") return StyleTTS2::bucketModels(256);
      return StyleTTS2::requiredModels();
    // Returns the model files plus the config and unicode indexer files, not just the models.
    case Repo::supertonic3: return Supertonic3::requiredFiles();
  }
  // Reached only for a value cast from outside the enumeration; with asserts disabled it returns
  // an empty set.
  assert(false && "Repo value outside the enumeration");
  return {};
}

}  // namespace VoxLattice::ModelNames
