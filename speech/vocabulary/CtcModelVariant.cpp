/*
 * Maps each model variant to its raw string, display name and repository through two-way
 * conditionals, and parses a raw string by comparing it with each listed variant's raw value in
 * turn.
 */
#include "speech/vocabulary/CtcModelVariant.h"

namespace VoxLattice {

std::string_view rawValue(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

// The match is exact and case-sensitive, so "CTC110M", "ctc110m " or an empty string give nullopt.
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw) {
  for (CtcModelVariant variant : allCtcModelVariants)
    if (rawValue(variant) == raw) return variant;
  return std::nullopt;
}

std::string_view displayName(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repo(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

}  // namespace VoxLattice
