#pragma once
// The published Sortformer model files. Only the enumeration lives here, so that both
// SortformerConfig (which names its variant) and ModelNames (which maps a variant to its file
// and its preset configuration) can use it; its operations are in ModelNames.h.
//
//   ModelNames::Sortformer::fileName(ModelNames::Sortformer::Variant::fastV2_1);
//   // "Sortformer_v2.1.mlmodelc"

#include <array>

namespace VoxLattice::ModelNames::Sortformer {

enum class Variant {
  fastV2,
  fastV2_1,
  balancedV2,
  balancedV2_1,
  highContextV2,
  highContextV2_1,
};

inline constexpr std::array<Variant, 6> kAllVariants = {
    Variant::fastV2,       Variant::fastV2_1,      Variant::balancedV2,
    Variant::balancedV2_1, Variant::highContextV2, Variant::highContextV2_1,
};

}  // namespace VoxLattice::ModelNames::Sortformer
