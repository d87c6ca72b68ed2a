#pragma once
// Token text helpers of the recogniser.

#include <string>

namespace VoxLattice::internal {

// Every "\u2581" (the vocabulary's word-start mark) as one space.
std::string replaceWordMarks(std::string text);
// Without spaces, tabs and the other Unicode space separators at both ends; line breaks kept.
std::string trimHorizontalSpace(const std::string& text);

}  // namespace VoxLattice::internal
