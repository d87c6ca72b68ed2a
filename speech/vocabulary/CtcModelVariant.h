#pragma once
// The two published CTC companion models of the custom vocabulary.
//
//   auto variant = ctcModelVariantFromRawValue("ctc110m");   // CtcModelVariant::ctc110m
//   folderName(repo(*variant));                              // "parakeet-ctc-110m-coreml"

#include <array>
#include <optional>
#include <string_view>

#include "speech/foundation/Repo.h"

namespace VoxLattice {

enum class CtcModelVariant { ctc110m, ctc06b };

// In declaration order.
inline constexpr std::array<CtcModelVariant, 2> allCtcModelVariants{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};

// "ctc110m", "ctc06b".
std::string_view rawValue(CtcModelVariant variant);
// Exactly one of the raw values (case-sensitive); nothing for any other text.
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw);
// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
std::string_view displayName(CtcModelVariant variant);
// Repo::parakeetCtc110m, Repo::parakeetCtc06b.
Repo repo(CtcModelVariant variant);

}  // namespace VoxLattice
