/*
 * Maps each Kokoro variant to its name, hub repository, default voice and voice folder layout. A
 * name is parsed back by comparing it with each variant's name in turn.
 */
#include "speech/tts/voices/kokoro/common/ZododiVavVariant.h"

namespace VoxLattice {

std::string_view rawValue(ZododiVavVariant variant) {
  // Any value other than english is named "mandarin".
  return variant == ZododiVavVariant::english ? "english" : "mandarin";
}

std::optional<ZododiVavVariant> zododiVavVariantFromRawValue(std::string_view raw) {
  for (const auto variant : kAllZododiVavVariants) {
    if (rawValue(variant) == raw) return variant;
  }
  return std::nullopt;
}

Repo repo(ZododiVavVariant variant) {
  return variant == ZododiVavVariant::english ? Repo::zododiVav : Repo::zododiVavZh;
}

std::string_view defaultVoice(ZododiVavVariant variant) {
  return variant == ZododiVavVariant::english ? "af_heart" : "zf_001";
}

bool useVoicesSubdir(ZododiVavVariant variant) { return variant == ZododiVavVariant::mandarin; }

}  // namespace VoxLattice
