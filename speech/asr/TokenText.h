#pragma once
// The text rule of recognised token pieces, shared by every recogniser that turns token
// ids into a transcript: the vocabulary texts of the ids, in order, joined directly; every
// word-start mark U+2581 becomes one space; horizontal space is trimmed from both ends.
//
//   std::string joined = "\u2581hello\u2581wor" + std::string("ld");
//   VoxLattice::tokenPiecesToText(joined);   // "hello world"

#include <string>

namespace VoxLattice {

// Every "\u2581" (the vocabulary's word-start mark) as one space.
std::string replaceWordMarks(std::string text);
// Without spaces, tabs and the other Unicode space separators at both ends; line breaks kept.
std::string trimHorizontalSpace(const std::string& text);
// The transcript text of token pieces joined in recognition order: marks replaced, then
// trimmed. Inner runs of spaces stay as they are.
std::string tokenPiecesToText(std::string joinedPieces);

}  // namespace VoxLattice
