/*
 * Gives each Kokoro stage its name for error messages and its model bundle name, and turns a name
 * back into a stage. Names are matched exactly and case-sensitively, and an unknown name gives no
 * stage. bundleName indexes the required-model list by the enum's position, so that list must keep
 * the enum's order.
 */
#include "speech/tts/voices/kokoro/ZododiVavStage.h"

#include "speech/foundation/ModelNames.h"

namespace VoxLattice {

std::string_view rawValue(ZododiVavStage stage) {
  switch (stage) {
    case ZododiVavStage::albert: return "albert";
    case ZododiVavStage::postAlbert: return "postAlbert";
    case ZododiVavStage::alignment: return "alignment";
    case ZododiVavStage::prosody: return "prosody";
    case ZododiVavStage::noise: return "noise";
    case ZododiVavStage::vocoder: return "vocoder";
    case ZododiVavStage::tail: return "tail";
  }
  // Reached only for a value outside the enumerators, which is treated as albert.
  return "albert";
}

std::optional<ZododiVavStage> zododiVavStageFromRawValue(std::string_view raw) {
  for (const auto stage : kAllZododiVavStages) {
    // A linear scan over the seven stages; "Albert" or "" finds nothing.
    if (rawValue(stage) == raw) return stage;
  }
  return std::nullopt;
}

std::string_view bundleName(ZododiVavStage stage) {
  return ModelNames::ZododiVav::requiredCoreMLModels[static_cast<std::size_t>(stage)];
}

}  // namespace VoxLattice
